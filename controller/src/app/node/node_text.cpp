/*
 * Walks a protobuf message by reflection and rewrites in place the string fields that hold a NUL.
 * The walk goes down through single and repeated submessages. Each level links a Step to that of
 * its caller, so a warning can name the whole path from the top message, which is passed along
 * unchanged for its type name.
 */
#include "app/node/node_text.hpp"

#include <quelm/common/log.hpp>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <vector>

namespace quelm_controller::app::node {

namespace {

namespace pb = google::protobuf;
namespace log = quelm_common::log;

constexpr std::string_view kTarget = "quelm_controller::app::node";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The way from the top message to a member, as a chain that lives on the stack; rendered
// only for a member that is changed.
struct Step {
    // Points into the caller's stack frame, so a chain is valid only while the walk is inside that
    // member; null for a field of the top message.
    const Step* up;
    const pb::FieldDescriptor* field;
    int index;  // in a repeated field, else -1
};

// The chain runs from leaf to root, so it is collected and then read backwards: for a top type T,
// element 2 of items and its field name give "T.items[2].name".
std::string member_name(const pb::Message& top, const Step* last) {
    std::vector<const Step*> steps;
    for (const Step* s = last; s; s = s->up) steps.push_back(s);
    std::string out(top.GetDescriptor()->name());
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        out += '.';
        out += (*it)->field->name();
        if ((*it)->index >= 0) out += "[" + std::to_string((*it)->index) + "]";
    }
    return out;
}

// `text` with every NUL replaced, or nothing when it holds none.
std::optional<std::string> replaced(const std::string& text) {
    if (text.find('\0') == std::string::npos) return std::nullopt;
    std::string out;
    // Each NUL grows from one byte to three, so the 8 spare bytes cover four replacements before
    // the string has to grow again.
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\0')
            out += kReplacement;
        else
            out += c;
    }
    return out;
}

void clean(pb::Message& message, const pb::Message& top, const Step* up, std::string_view node_id) {
    const pb::Reflection* reflection = message.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    // Lists only fields that are set, so the Mutable calls below do not create absent submessages.
    reflection->ListFields(message, &fields);
    auto warn = [&](const Step& at) {
        log::warn(kTarget, "Replaced NUL characters with U+FFFD in {} from node {}", member_name(top, &at), node_id);
    };
    for (const pb::FieldDescriptor* field : fields) {
        // Tests the declared type, not the C++ type that bytes fields share: a NUL in a bytes
        // field is left alone.
        if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
            std::string scratch;
            if (!field->is_repeated()) {
                if (auto text = replaced(reflection->GetStringReference(message, field, &scratch))) {
                    reflection->SetString(&message, field, std::move(*text));
                    warn(Step{up, field, -1});
                }
                continue;
            }
            for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                if (auto text = replaced(reflection->GetRepeatedStringReference(message, field, i, &scratch))) {
                    reflection->SetRepeatedString(&message, field, i, std::move(*text));
                    warn(Step{up, field, i});
                }
            }
        } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (!field->is_repeated()) {
                const Step at{up, field, -1};
                clean(*reflection->MutableMessage(&message, field), top, &at, node_id);
                continue;
            }
            for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                const Step at{up, field, i};
                clean(*reflection->MutableRepeatedMessage(&message, field, i), top, &at, node_id);
            }
        }
    }
}

}  // namespace

void clean_node_texts(google::protobuf::Message& message, std::string_view node_id) {
    clean(message, message, nullptr, node_id);
}

}  // namespace quelm_controller::app::node
