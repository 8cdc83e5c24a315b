#include "quelm/common/serde/writer.hpp"

#include "quelm/common/serde/error.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace quelm_common::serde {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(run, end);
  out += '"';
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_ += ',';
  }
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_escaped(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::value(std::string_view text) {
  separate();
  append_escaped(out_, text);
}

void JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::value(double d) {
  separate();
  append_double_json(out_, d);
}

void JsonWriter::signed_value(std::int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_value(std::uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::value(const nlohmann::json& root) {
  // Iterative, so that no depth of nesting can exhaust the stack.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  const nlohmann::json* v = &root;
  for (;;) {
    switch (v->type()) {
      case nlohmann::json::value_t::object:
        begin_object();
        stack.push_back({v, v->cbegin()});
        break;
      case nlohmann::json::value_t::array:
        begin_array();
        stack.push_back({v, v->cbegin()});
        break;
      case nlohmann::json::value_t::string: value(std::string_view(v->get_ref<const std::string&>())); break;
      case nlohmann::json::value_t::boolean: value(v->get<bool>()); break;
      case nlohmann::json::value_t::number_integer: signed_value(v->get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: unsigned_value(v->get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: value(v->get<double>()); break;
      default: null(); break;
    }
    v = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.it == f.node->cend()) {
        if (f.node->is_object()) end_object();
        else end_array();
        stack.pop_back();
        continue;
      }
      if (f.node->is_object()) key(f.it.key());
      v = &*f.it;
      ++f.it;
      break;
    }
    if (!v) return;
  }
}

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  JsonWriter w(out);
  w.value(value);
  return out;
}

}  // namespace quelm_common::serde
