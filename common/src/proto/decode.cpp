/*
 * Parses bytes into a protobuf message with the generated parser, then drops unknown fields and
 * refuses those that carry a declared number. Only after a failure does FaultFinder walk the same
 * bytes again, guided by the message's descriptor, to describe the first fault and the fields that
 * lead to it. The walk thus costs nothing for a good message and never decides whether one is
 * accepted. A failed decode leaves the message cleared.
 */
#include "quelm/common/proto/decode.hpp"

#include "quelm/common/utf8.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

namespace quelm_common::proto {
namespace {

namespace pb = google::protobuf;

// Nesting allowed below a top-level message, counting messages and groups alike.
constexpr int kRecursionLimit = 100;

// The numbers are those of the wire format; read_key casts the low three bits of a key straight to
// this type.
enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) {
    switch (type) {
        case WireType::Varint: return "Varint";
        case WireType::SixtyFourBit: return "SixtyFourBit";
        case WireType::LengthDelimited: return "LengthDelimited";
        case WireType::StartGroup: return "StartGroup";
        case WireType::EndGroup: return "EndGroup";
        case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
    }
    return "";
}

WireType expected_wire_type(const pb::FieldDescriptor& field) {
    switch (field.type()) {
        case pb::FieldDescriptor::TYPE_STRING:
        case pb::FieldDescriptor::TYPE_BYTES:
        case pb::FieldDescriptor::TYPE_MESSAGE: return WireType::LengthDelimited;
        case pb::FieldDescriptor::TYPE_GROUP: return WireType::StartGroup;
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32:
        case pb::FieldDescriptor::TYPE_FLOAT: return WireType::ThirtyTwoBit;
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64:
        case pb::FieldDescriptor::TYPE_DOUBLE: return WireType::SixtyFourBit;
        default: return WireType::Varint;
    }
}

// A decoded length of 0 marks an invalid sequence; an empty string is valid.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    for (const std::uint8_t* end = p + n; p != end;) {
        const auto sequence = quelm_common::utf8::decode(p, end);
        if (sequence.length == 0) return false;
        p += sequence.length;
    }
    return true;
}

// Walks encoded bytes the way the decoder reads them and stops at the first fault. Nested
// messages read from the one shared cursor; their length is checked after their fields, so
// a field that runs past its message's end is caught as "delimited length exceeded".
class FaultFinder {
public:
    explicit FaultFinder(std::string_view bytes)
        : data_(reinterpret_cast<const std::uint8_t*>(bytes.data())), size_(bytes.size()) {}

    // True when a fault was found; `text()` then describes it.
    bool find(const pb::Descriptor& descriptor) {
        while (pos_ < size_) {
            std::uint32_t tag;
            WireType wire_type;
            if (!read_key(tag, wire_type)) return true;
            if (!merge_field(descriptor, tag, wire_type, kRecursionLimit)) return true;
        }
        return false;
    }

    // The path runs from the inside out: a fault in field b of Inner, held in field a of Outer,
    // gives "Inner.b: Outer.a: " between the prefix and the description.
    std::string text() const {
        std::string out(kDecodeFailurePrefix);
        for (const auto& [message, field] : stack_) fmt::format_to(std::back_inserter(out), "{}.{}: ", message, field);
        out += description_;
        return out;
    }

private:
    // Returns false so that a reader can record the fault and give up in one statement. Callers
    // pass the false on at once, so the first description is kept.
    bool fail(std::string description) {
        description_ = std::move(description);
        return false;
    }

    // pos_ never passes size_, so this cannot wrap around.
    std::size_t remaining() const { return size_ - pos_; }

    // Each byte adds seven bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Input that
    // ends early and a tenth byte that still has its high bit set both leave the loop and fail.
    bool read_varint(std::uint64_t& value) {
        value = 0;
        std::size_t n = remaining() < 10 ? remaining() : 10;
        for (std::size_t count = 0; count < n; ++count) {
            std::uint8_t byte = data_[pos_++];
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (count * 7);
            if (byte < 0x80) {
                // The tenth byte is shifted by 63, so only its lowest bit fits into 64 bits.
                if (count == 9 && byte >= 0x02) return fail("invalid varint");
                return true;
            }
        }
        return fail("invalid varint");
    }

    bool read_key(std::uint32_t& tag, WireType& wire_type) {
        std::uint64_t key;
        if (!read_varint(key)) return false;
        // A key holds the field number above three bits of wire type: 0x12 is field 2,
        // length-delimited. The 32-bit bound also keeps the tag within 29 bits, so it fits the int
        // used for the field lookup.
        if (key > UINT32_MAX) return fail(fmt::format("invalid key value: {}", key));
        auto type = static_cast<std::uint32_t>(key & 0x07);
        if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
        wire_type = static_cast<WireType>(type);
        tag = static_cast<std::uint32_t>(key) >> 3;
        if (tag < 1) return fail("invalid tag value: 0");
        return true;
    }

    bool check_wire_type(WireType expected, WireType actual) {
        if (expected == actual) return true;
        return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                                wire_type_name(expected)));
    }

    bool advance(std::uint64_t length) {
        // Comparing before adding keeps a huge length from wrapping the cursor.
        if (length > remaining()) return fail("buffer underflow");
        pos_ += static_cast<std::size_t>(length);
        return true;
    }

    // `depth` is what is left of the nesting allowance for the fields of `descriptor`.
    bool merge_field(const pb::Descriptor& descriptor, std::uint32_t tag, WireType wire_type, int depth) {
        const pb::FieldDescriptor* field = descriptor.FindFieldByNumber(static_cast<int>(tag));
        // A fault inside an unknown field adds no path entry for that field, since it has no name
        // here.
        if (!field) return skip_field(wire_type, tag, depth);
        if (read_field(*field, wire_type, depth)) return true;
        // A member of a oneof is reported under the oneof's name. The synthetic oneof of a proto3
        // optional field does not count as one.
        const pb::OneofDescriptor* oneof = field->real_containing_oneof();
        stack_.emplace_back(descriptor.name(), oneof ? oneof->name() : field->name());
        return false;
    }

    bool read_field(const pb::FieldDescriptor& field, WireType wire_type, int depth) {
        if (!check_wire_type(expected_wire_type(field), wire_type)) return false;
        switch (wire_type) {
            case WireType::Varint: {
                std::uint64_t ignored;
                return read_varint(ignored);
            }
            case WireType::ThirtyTwoBit: return advance(4);
            case WireType::SixtyFourBit: return advance(8);
            case WireType::LengthDelimited: break;
            // Only a group gets here, as the type check has passed. Its contents are skipped by
            // wire type and not checked against its descriptor.
            default: return skip_field(wire_type, static_cast<std::uint32_t>(field.number()), depth);
        }
        if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) return read_message(*field.message_type(), depth);
        std::uint64_t length;
        if (!read_varint(length)) return false;
        std::size_t start = pos_;
        if (!advance(length)) return false;
        if (field.type() == pb::FieldDescriptor::TYPE_STRING && !valid_utf8(data_ + start, pos_ - start))
            return fail("invalid string value: data is not UTF-8 encoded");
        return true;
    }

    bool read_message(const pb::Descriptor& descriptor, int depth) {
        // The top level passes 100 and each message passes one less to its fields, so 100 nested
        // messages are read and the next one fails.
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t length;
        if (!read_varint(length)) return false;
        // The length is compared with the whole input, not with the end of the enclosing message,
        // which checks its own end later.
        if (length > remaining()) return fail("buffer underflow");
        std::size_t end = pos_ + static_cast<std::size_t>(length);
        while (pos_ < end) {
            std::uint32_t tag;
            WireType wire_type;
            if (!read_key(tag, wire_type)) return false;
            if (!merge_field(descriptor, tag, wire_type, depth - 1)) return false;
        }
        // With a length of 2, a string field whose key and length take two bytes and whose text
        // takes five leaves the cursor five bytes past the end.
        if (pos_ != end) return fail("delimited length exceeded");
        return true;
    }

    bool skip_field(WireType wire_type, std::uint32_t tag, int depth) {
        // This comes before the wire type is looked at, so with no allowance left even an unknown
        // varint fails, while a declared one is still read.
        if (depth == 0) return fail("recursion limit reached");
        // Stays 0 for varints and groups, whose bytes are consumed inside the switch, so the final
        // advance does not move.
        std::uint64_t length = 0;
        switch (wire_type) {
            case WireType::Varint: {
                std::uint64_t ignored;
                if (!read_varint(ignored)) return false;
                break;
            }
            case WireType::ThirtyTwoBit: length = 4; break;
            case WireType::SixtyFourBit: length = 8; break;
            case WireType::LengthDelimited:
                if (!read_varint(length)) return false;
                break;
            case WireType::StartGroup:
                for (;;) {
                    std::uint32_t inner_tag;
                    WireType inner_type;
                    if (!read_key(inner_tag, inner_type)) return false;
                    if (inner_type == WireType::EndGroup) {
                        // Inner groups consume their own end keys in the recursion, so an end key
                        // seen here must carry this group's number.
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip_field(inner_type, inner_tag, depth - 1)) return false;
                }
                break;
            case WireType::EndGroup: return fail("unexpected end group tag");
        }
        return advance(length);
    }

    // Borrowed from the caller; the bytes must outlive the finder.
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::vector<std::pair<std::string, std::string>> stack_;  // innermost first
    std::string description_;
};

// Drops the unknown fields of `message` and of every message inside it. False when one of
// them carries the number of a declared field: the generated parser keeps a field of the
// wrong wire type as unknown, which this protocol treats as a fault.
bool drop_unknown_fields(pb::Message& message) {
    const pb::Reflection* reflection = message.GetReflection();
    if (!reflection->GetUnknownFields(message).empty()) {
        const pb::UnknownFieldSet& unknown = reflection->GetUnknownFields(message);
        const pb::Descriptor* descriptor = message.GetDescriptor();
        for (int i = 0; i < unknown.field_count(); ++i)
            if (descriptor->FindFieldByNumber(unknown.field(i).number())) return false;
        // Cleared only after every number was checked. A fault found deeper can still leave the
        // message partly stripped, which decode_into resolves by clearing it.
        reflection->MutableUnknownFields(&message)->Clear();
    }
    std::vector<const pb::FieldDescriptor*> fields;
    // Lists only fields that are set, so MutableMessage below does not create absent messages.
    reflection->ListFields(message, &fields);
    for (const pb::FieldDescriptor* field : fields) {
        if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field->is_repeated()) {
            int n = reflection->FieldSize(message, field);
            for (int i = 0; i < n; ++i)
                if (!drop_unknown_fields(*reflection->MutableRepeatedMessage(&message, field, i))) return false;
        } else if (!drop_unknown_fields(*reflection->MutableMessage(&message, field))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<DecodeError> decode_into(pb::Message& message, std::string_view bytes) {
    // ParseFromArray takes an int, so a larger input is refused before the cast could change its
    // size.
    bool parsed = bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
                  message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    if (parsed && drop_unknown_fields(message)) return std::nullopt;
    // Removes what a failed parse or a stopped cleanup left behind.
    message.Clear();
    FaultFinder finder(bytes);
    if (finder.find(*message.GetDescriptor())) return DecodeError{finder.text()};
    // The generated parser refused something the walk accepts (it is stricter at a few edges).
    return DecodeError{std::string(kDecodeFailurePrefix) + "invalid message"};
}

}  // namespace quelm_common::proto
