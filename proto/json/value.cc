/*
 * Turns JSON text into a Value tree and writes such a tree back as text. parse runs nlohmann's
 * event parser over the text with a TreeBuilder, whose handlers fill one slot at a time under the
 * innermost open container; a handler that returns false stops the parse, and the reason kept in
 * error_ becomes the result. The two writers walk the finished tree recursively, share one helper
 * for scalars and escape strings and keys through append_json_string. Numbers outside the two
 * integer kinds keep their source text in both directions.
 */
#include "proto/json/value.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "proto/json_writer.h"

namespace merovane::proto::json {

namespace {

// Builds the tree from nlohmann's SAX events; its DOM would merge repeated keys and forget how a
// number was written.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool flag) override { return put(Value::boolean(flag)); }
  // nlohmann reports an integer here only when it was written with a minus sign; the others arrive
  // at number_unsigned, so the event itself tells which kind to store.
  bool number_integer(number_integer_t number) override {
    Value v;
    v.kind = Value::Kind::kNegative;
    v.negative_number = number;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t number) override { return put(Value::number(number)); }
  // Keeps the written text and ignores the converted double, so 1.50 is written back as 1.50 and
  // not as 1.5.
  bool number_float(number_float_t, const string_t& written) override {
    Value v;
    v.kind = Value::Kind::kFloat;
    v.text = written;
    return put(std::move(v));
  }
  bool string(string_t& text) override { return put(Value::string(std::move(text))); }
  bool binary(binary_t&) override { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) override { return open(Value::object({})); }
  // The member is added at once with a null value, because slot() hands the last member's value to
  // the event that follows. A repeated key gets a member of its own.
  bool key(string_t& name) override {
    stack_.back()->members.push_back(Member{std::move(name), Value{}});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array({})); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The slot the next value fills: the root, the last member of the open object, or a new element
  // of the open array.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value* parent = stack_.back();
    // members.back() relies on the event order: the parser reports a key before each value inside
    // an object, so the member already exists.
    if (parent->kind == Value::Kind::kObject) return &parent->members.back().value;
    parent->items.emplace_back();
    return &parent->items.back();
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value container) {
    // The check comes before slot(), so a refused container adds no element to its parent. With
    // max_depth 2, "[[1]]" is read, while the third bracket of "[[[" finds two containers open and
    // fails. The reason is stored here because nlohmann does not call parse_error when a handler
    // returns false.
    if (stack_.size() >= max_depth_) {
      error_ = fmt::format("containers nested deeper than {}", max_depth_);
      return false;
    }
    Value* target = slot();
    *target = std::move(container);
    // Only the innermost open container ever grows, so pointers to its ancestors stay valid.
    stack_.push_back(target);
    return true;
  }

  std::size_t max_depth_;
  Value root_;
  // Open containers, outermost first, as pointers into the tree under root_; empty before the
  // first container opens and after the last one closes.
  std::vector<Value*> stack_;
  std::string error_;
};

// Containers add nothing here, since both writers deal with them before calling.
void write_number_or_scalar(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBool: out += value.flag ? "true" : "false"; break;
    case Value::Kind::kString: proto::append_json_string(out, value.text); break;
    case Value::Kind::kUnsigned: out += fmt::format("{}", value.unsigned_number); break;
    case Value::Kind::kNegative: out += fmt::format("{}", value.negative_number); break;
    case Value::Kind::kFloat: out += value.text; break;
    case Value::Kind::kArray:
    case Value::Kind::kObject: break;
  }
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

}  // namespace

Value Value::boolean(bool flag) {
  Value v;
  v.kind = Kind::kBool;
  v.flag = flag;
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(text);
  return v;
}

Value Value::number(std::uint64_t number) {
  Value v;
  v.kind = Kind::kUnsigned;
  v.unsigned_number = number;
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kArray;
  v.items = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind = Kind::kObject;
  v.members = std::move(members);
  return v;
}

// Strings are quoted and escaped, so a line feed inside the text shows as an escape and the
// message stays on one line.
std::string Value::describe() const {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return fmt::format("boolean `{}`", flag);
    case Kind::kString: {
      std::string quoted;
      proto::append_json_string(quoted, text);
      return "string " + quoted;
    }
    case Kind::kUnsigned: return fmt::format("integer `{}`", unsigned_number);
    case Kind::kNegative: return fmt::format("integer `{}`", negative_number);
    case Kind::kFloat: return fmt::format("floating point `{}`", text);
    case Kind::kArray: return "sequence";
    case Kind::kObject: return "map";
  }
  return "value";
}

tl::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder builder(options.max_depth);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  if (!ok) {
    // error_ is still empty when a handler refuses without giving a reason, as binary does, so a
    // general text is returned then.
    return tl::unexpected(builder.error().empty() ? std::string("parse error") : builder.error());
  }
  // The builder ends with this call, so its tree is moved out instead of copied.
  return std::move(builder.root());
}

// The comma goes before each entry but the first, so empty containers need no case of their own.
void write_compact(std::string& out, const Value& value) {
  if (value.kind == Value::Kind::kArray) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      if (i > 0) out.push_back(',');
      write_compact(out, value.items[i]);
    }
    out.push_back(']');
  } else if (value.kind == Value::Kind::kObject) {
    out.push_back('{');
    for (std::size_t i = 0; i < value.members.size(); ++i) {
      if (i > 0) out.push_back(',');
      proto::append_json_string(out, value.members[i].key);
      out.push_back(':');
      write_compact(out, value.members[i].value);
    }
    out.push_back('}');
  } else {
    write_number_or_scalar(out, value);
  }
}

// The opening bracket is never indented, because the caller has already written what precedes it
// on the line. Children are indented at depth + 1 and the closing bracket at depth: at depth 0 the
// array [1,2] gives "[", "  1,", "  2" and "]" on four lines.
void write_pretty(std::string& out, const Value& value, int depth) {
  if (value.kind == Value::Kind::kArray) {
    if (value.items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      indent(out, depth + 1);
      write_pretty(out, value.items[i], depth + 1);
      // The last element gets only the line feed, since JSON allows no trailing comma.
      out += i + 1 < value.items.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out.push_back(']');
  } else if (value.kind == Value::Kind::kObject) {
    if (value.members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < value.members.size(); ++i) {
      indent(out, depth + 1);
      proto::append_json_string(out, value.members[i].key);
      out += ": ";
      write_pretty(out, value.members[i].value, depth + 1);
      out += i + 1 < value.members.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out.push_back('}');
  } else {
    write_number_or_scalar(out, value);
  }
}

}  // namespace merovane::proto::json
