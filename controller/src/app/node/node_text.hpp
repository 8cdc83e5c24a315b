// The one rule for the texts a node sends: the controller stores what either database can hold.
//
// Decoding has already refused text that is not UTF-8; of what is left, PostgreSQL refuses only
// the NUL character (in text, and as \u0000 in jsonb). So, where a node's message enters the
// controller, every NUL in its text members (nested ones too) becomes U+FFFD, on both backends
// alike, with one WARN per member naming the node and the member.
#pragma once

#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace quelm_controller::app::node {

void clean_node_texts(google::protobuf::Message& message, std::string_view node_id);

}  // namespace quelm_controller::app::node
