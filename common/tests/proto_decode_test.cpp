/*
 * Builds protobuf wire bytes by hand and checks what `proto::decode` makes of them: the message on
 * success, the exact error text on failure. The input is put together from small helpers for keys,
 * varints and length-delimited fields, nested from the innermost message outwards, so malformed
 * data can be written as easily as valid data. Tests of accepted `StateEvent` input mostly go
 * through one decoding helper, while those that expect a failure call `proto::decode` directly and
 * read its error. The last test leaves decoding aside and checks the tables that turn enumeration
 * numbers into text.
 */
#include "proto_wire.hpp"
#include "quelm/common/proto/compute.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace proto = quelm_common::proto;
using namespace proto_wire;

namespace {

// A failed decode is recorded as a non-fatal failure with the decoder's message, and a default
// event is returned so that the caller's remaining checks can still run without reading an absent
// value.
proto::StateEvent decode_event(const std::string& bytes) {
    auto decoded = proto::decode<proto::StateEvent>(bytes);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message);
    return decoded ? *decoded : proto::StateEvent{};
}

TEST(ProtoDecode, EventWithoutDataReadsDefaults) {
    auto event = decode_event(ld(2, "ves_list_updated"));
    EXPECT_EQ(event.event_type(), "ves_list_updated");
    EXPECT_EQ(event.event_data_case(), proto::StateEvent::EVENT_DATA_NOT_SET);
    EXPECT_EQ(event.event_id(), "");
    EXPECT_EQ(event.timestamp(), 0);
}

// A different member of the oneof discards the one read before, while the same member sent twice
// is merged: the later name wins and the disks append. So `ve1` with disk 0 followed by `ve2` with
// disks 1 and 2 gives the name "second" and disks 0, 1, 2 in wire order.
TEST(ProtoDecode, OneofMemberReplacesOtherAndMergesSame) {
    std::string ve1 = ld(2, "first") + ld(7, vi(1, 0));
    std::string ve2 = ld(2, "second") + ld(7, vi(1, 1)) + ld(7, vi(1, 2));

    auto replaced = decode_event(ld(12, ve1) + ld(14, ld(1, ld(2, "host"))));
    ASSERT_EQ(replaced.event_data_case(), proto::StateEvent::kState);
    EXPECT_EQ(replaced.state().host().hostname(), "host");

    auto merged = decode_event(ld(12, ve1) + ld(12, ve2));
    ASSERT_EQ(merged.event_data_case(), proto::StateEvent::kVe);
    EXPECT_EQ(merged.ve().name(), "second");
    ASSERT_EQ(merged.ve().disks_size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(merged.ve().disks(i).index(), static_cast<unsigned>(i));
}

TEST(ProtoDecode, UndeclaredFieldsAreSkippedAndNotKept) {
    // StateEvent 18 (not an event_data member), an unknown group, and Task's unused 4 and 7.
    std::string task = ld(1, "t1") + vi(4, 9) + ld(7, "junk") + ld(50, "node-a") + ld(1000, "req-1") +
                       vi(3, 3) + vi(5, 1);
    // Wire types 3 and 4 open and close group 99. The varint inside it carries field number 1,
    // which is the string `event_id` at the top level, so a decoder that skipped only the group's
    // opening key would fail here on the wire type.
    std::string bytes = ld(18, ld(1, "x")) + key(99, 3) + vi(1, 5) + key(99, 4) + ld(2, "e") +
                        ld(14, ld(5, task));
    auto event = decode_event(bytes);
    EXPECT_EQ(event.event_type(), "e");
    ASSERT_EQ(event.state().tasks_size(), 1);
    const auto& t = event.state().tasks(0);
    EXPECT_EQ(t.uuid(), "t1");
    EXPECT_EQ(t.node_id(), "node-a");
    EXPECT_EQ(t.request_id(), "req-1");
    EXPECT_EQ(t.state(), 3);
    EXPECT_EQ(t.result(), 1);
    // Nothing of the skipped fields survives.
    EXPECT_EQ(hex(event.SerializeAsString()), hex(ld(2, "e") + ld(14, ld(5, ld(1, "t1") + vi(3, 3) + vi(5, 1) +
                                                                       ld(50, "node-a") + ld(1000, "req-1")))));
}

// A message field of length zero counts as present with default contents, which differs from a
// field that was never sent. Empty input as a whole is a valid message with nothing set.
TEST(ProtoDecode, MessagePresence) {
    auto no_limit = decode_event(ld(12, ld(1, "u")));
    EXPECT_FALSE(no_limit.ve().has_cpu_limit());
    auto empty_limit = decode_event(ld(12, ld(11, "")));
    ASSERT_TRUE(empty_limit.ve().has_cpu_limit());
    EXPECT_EQ(empty_limit.ve().cpu_limit().kind(), 0);
    EXPECT_EQ(empty_limit.ve().cpu_limit().value(), 0u);

    EXPECT_FALSE(decode_event(ld(14, ld(1, ""))).state().has_server());
    auto empty_server = decode_event(ld(14, ld(2, "")));
    ASSERT_TRUE(empty_server.state().has_server());
    EXPECT_EQ(empty_server.state().server().disks_size(), 0);
    EXPECT_EQ(empty_server.state().server().guest_oses_size(), 0);

    auto answer = proto::decode<proto::TaskResponse>("");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has_task());
}

// The value 2^32 + 5 leaves 5 in a uint32, and UINT64_MAX leaves 32 one bits, which read as -1 in
// an enumeration. State 20 has no name in the table but is still kept as a number.
TEST(ProtoDecode, VarintReadingRules) {
    // bool from varint 2; uint32 keeps the low 32 bits; enumerations keep any number.
    auto event = decode_event(ld(12, vi(10, 2) + vi(5, (1ull << 32) + 5) + vi(4, 20) + vi(3, UINT64_MAX)));
    EXPECT_TRUE(event.ve().is_template());
    EXPECT_EQ(event.ve().vcpus(), 5u);
    EXPECT_EQ(event.ve().state(), 20);
    EXPECT_EQ(event.ve().kind(), -1);
    // Later scalar wins; lists of texts append.
    auto iface = decode_event(ld(12, ld(9, ld(3, "a") + ld(3, "b") + ld(6, "1") + ld(6, "2"))));
    EXPECT_EQ(iface.ve().ifaces(0).iface(), "b");
    EXPECT_EQ(iface.ve().ifaces(0).ips_size(), 2);
}

TEST(ProtoDecode, NestingLimit) {
    // Opens `n` nested groups of an undeclared field, then closes them all. Every level uses the
    // same field number, so each end key matches its start. The limit therefore holds for skipped
    // data too: 100 levels pass and 101 fail.
    auto groups = [](int n) {
        std::string open, close;
        for (int i = 0; i < n; ++i) {
            open += key(18, 3);
            close += key(18, 4);
        }
        return open + close;
    };
    EXPECT_TRUE(proto::decode<proto::StateEvent>(groups(100)));
    auto deep = proto::decode<proto::StateEvent>(groups(101));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "failed to decode Protobuf message: recursion limit reached");
}

// `bytes` is a `std::string` with its own length because wire data may contain zero bytes.
// `expected` names the path from the innermost field outwards, then the fault; a member of the
// oneof appears as `event_data`, not under its own name.
struct FailureCase {
    const char* name;
    std::string bytes;
    std::string expected;  // after the common prefix
};

TEST(ProtoDecode, FailureTexts) {
    // The last byte has its continuation bit set and nothing follows it. The disk's index before
    // it is valid, so the fault belongs to `size` alone.
    std::string bad_disk = ld(7, vi(1, 1) + key(4, 0) + "\xff");  // VeDisk.size: truncated varint
    // Neighbouring cases differ in which bound is broken. In "field running past its message" the
    // outer length is 2, just the inner key and its length byte, so "abc" is in the buffer but
    // outside the message: the delimited length is exceeded, with no underflow. A fault in a key
    // comes before any field is known, so it adds no path entry of its own; an unterminated group
    // fails the same way, when the next key is read from an empty buffer.
    const FailureCase cases[] = {
        {"wrong wire type in a oneof member", ld(12, vi(1, 7)),
         "Ve.uuid: StateEvent.event_data: invalid wire type: Varint (expected LengthDelimited)"},
        {"bad varint deep in a snapshot", ld(14, ld(3, bad_disk)),
         "VeDisk.size: Ve.disks: State.ves: StateEvent.event_data: invalid varint"},
        {"message member sent as varint", vi(14, 1),
         "StateEvent.event_data: invalid wire type: Varint (expected LengthDelimited)"},
        {"bool sent length-delimited", ld(12, ld(10, "x")),
         "Ve.is_template: StateEvent.event_data: invalid wire type: LengthDelimited (expected Varint)"},
        {"list element of the wrong wire type", ld(12, vi(7, 1)),
         "Ve.disks: StateEvent.event_data: invalid wire type: Varint (expected LengthDelimited)"},
        {"fixed 32-bit where a varint belongs", key(3, 5) + "abcd",
         "StateEvent.timestamp: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"invalid UTF-8", ld(1, "\xc3\x28"),
         "StateEvent.event_id: invalid string value: data is not UTF-8 encoded"},
        {"UTF-8 surrogate", ld(12, ld(2, "\xed\xa0\x80")),
         "Ve.name: StateEvent.event_data: invalid string value: data is not UTF-8 encoded"},
        {"varint of eleven bytes", key(3, 0) + std::string(10, '\x80') + "\x01",
         "StateEvent.timestamp: invalid varint"},
        {"truncated key at top level", "\x80", "invalid varint"},
        {"truncated key inside a nested message adds no entry", ld(12, key(7, 2) + varint(1)) + "\x80",
         "Ve.disks: StateEvent.event_data: invalid varint"},
        {"text longer than the buffer", key(2, 2) + varint(5) + "ab", "StateEvent.event_type: buffer underflow"},
        {"message longer than the buffer", key(12, 2) + varint(9) + ld(1, "u"),
         "StateEvent.event_data: buffer underflow"},
        {"field running past its message", key(12, 2) + varint(2) + key(2, 2) + varint(3) + "abc",
         "StateEvent.event_data: delimited length exceeded"},
        {"wire type 7", key(5, 7), "invalid wire type value: 7"},
        {"field number 0", key(0, 0) + varint(1), "invalid tag value: 0"},
        {"key beyond 32 bits", varint(1ull << 35), "invalid key value: 34359738368"},
        {"end group without a start", key(20, 4), "unexpected end group tag"},
        {"end group of another field", key(20, 3) + key(21, 4), "unexpected end group tag"},
        {"unterminated group", key(20, 3) + vi(1, 1), "invalid varint"},
        {"skipped field longer than the buffer", key(40, 2) + varint(3) + "a", "buffer underflow"},
        {"first fault wins", ld(12, vi(1, 7)) + ld(1, "\xff"),
         "Ve.uuid: StateEvent.event_data: invalid wire type: Varint (expected LengthDelimited)"},
    };
    for (const auto& c : cases) {
        auto decoded = proto::decode<proto::StateEvent>(c.bytes);
        // A case that decodes ends the whole test here, since there is no error to read; a wrong
        // text only fails its own case and the loop goes on.
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().message, "failed to decode Protobuf message: " + c.expected) << c.name;
    }
}

// The path starts at whichever message was decoded, so the same `Task` fault is reported under
// `TaskResponse.task` or `GetTaskResponse.task`.
TEST(ProtoDecode, FailureTextsOfTaskAnswers) {
    auto target = proto::decode<proto::TaskResponse>(ld(1, ld(1, "t") + vi(51, 1)));
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().message,
              "failed to decode Protobuf message: Task.target: TaskResponse.task: invalid wire type: Varint "
              "(expected LengthDelimited)");
    auto uuid = proto::decode<proto::GetTaskResponse>(ld(1, ld(1, "\xff")));
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().message,
              "failed to decode Protobuf message: Task.uuid: GetTaskResponse.task: invalid string value: data is "
              "not UTF-8 encoded");
}

TEST(ProtoTexts, NumbersOutsideTablesReadAsUnknown) {
    struct Row {
        std::string_view (*table)(std::int32_t);
        std::int32_t number;
        std::string_view text;
    };
    // Rows sit on both sides of each table's end, such as 19 and 20 for the states. Negative
    // numbers, down to INT32_MIN, must also give the fallback text and not be used as an index.
    const Row rows[] = {
        {proto::ve_state_text, 0, "UNKNOWN"},        {proto::ve_state_text, 4, "RUNNING"},
        {proto::ve_state_text, 15, "DELETING_STATE"}, {proto::ve_state_text, 19, "MOUNTED"},
        {proto::ve_state_text, 20, "UNKNOWN"},        {proto::ve_state_text, -1, "UNKNOWN"},
        {proto::ve_kind_text, 0, "UNKNOWN"},          {proto::ve_kind_text, 1, "VM"},
        {proto::ve_kind_text, 2, "CT"},               {proto::ve_kind_text, 3, "UNKNOWN"},
        {proto::ve_autostart_text, 2, "ENABLED"},     {proto::ve_autostart_text, 3, "AUTO"},
        {proto::ve_autostart_text, 4, "UNKNOWN"},     {proto::disk_bus_text, 5, "HOST_BLK"},
        {proto::disk_bus_text, 6, "USB"},             {proto::disk_bus_text, 7, "UNKNOWN"},
        {proto::disk_bus_text, INT32_MIN, "UNKNOWN"}, {proto::support_type_text, 2, "EXPERIMENTAL"},
        {proto::support_type_text, 3, "UNKNOWN"},     {proto::architecture_text, 2, "ARCH_64"},
        {proto::architecture_text, 3, "UNKNOWN"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.table(row.number), row.text) << row.number;

    // States 0 to 19 all convert, and their names must agree with protobuf's own `VeState_Name`.
    // Outside that range the conversion returns nothing, whereas `ve_state_text` gives "UNKNOWN"
    // for the same 20 and -1.
    for (int i = 0; i < 20; ++i) {
        auto state = proto::ve_state_from_number(i);
        ASSERT_TRUE(state);
        EXPECT_EQ(proto::as_str_name(*state), proto::VeState_Name(*state));
    }
    EXPECT_FALSE(proto::ve_state_from_number(20));
    EXPECT_FALSE(proto::ve_state_from_number(-1));
}

}  // namespace
