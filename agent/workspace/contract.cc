/*
 * Turns a pool's contract into JSON and decodes it again. Reading goes from the bounded file read
 * through the parser to a document, from which separate decoders pick the warm names, the cache
 * environment and the prepare steps. The decoders differ in strictness: warm names and cache
 * environment skip elements of the wrong type, while one bad prepare step discards the whole list.
 * The writer and the decoders must agree on key names and value types, since nothing else
 * describes the format.
 */
#include "agent/workspace/contract.h"

#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "proto/json_writer.h"

namespace merovane::agent::workspace {

namespace {

// Returns a pointer into `doc`, valid only while `doc` lives unchanged. A value that is not an
// object gives null, so callers may pass array elements without checking them first.
const proto::json::Value* contract_member(const proto::json::Value& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  const proto::json::Value* found = nullptr;
  for (const auto& m : doc.members) {
    if (m.key == key) found = &m.value;  // a repeated key: the last one wins
  }
  return found;
}

void contract_write_strings(proto::JsonWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.value(s);
  w.end_array();
}

// All or nothing: ["a", 1] gives none, while [] gives an empty list.
std::optional<std::vector<std::string>> contract_strings_of(const proto::json::Value* v) {
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v->items) {
    if (item.kind != proto::json::Value::Kind::kString) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

// The outer optional says whether the value is acceptable, the inner one whether there is text.
// Missing or null gives an outer value holding none, "web" gives the text, and a number gives no
// outer value at all.
std::optional<std::optional<std::string>> contract_optional_text(const proto::json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (v->kind != proto::json::Value::Kind::kString) return std::nullopt;
  return std::optional<std::string>{v->text};
}

}  // namespace

// The keys are sorted only because they are written in that order here, inside each step as well.
// A new key has to be put in its alphabetical place.
std::string contract_json(const PoolContract& c) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("cache_env").begin_array();
  // Rows are written as an array of objects rather than one object, which keeps their order and
  // repeated keys.
  for (const auto& [k, v] : c.cache_env.rows) {
    w.begin_object().key("key").value(k).key("value").value(v).end_object();
  }
  w.end_array();
  w.key("jobs_env");
  contract_write_strings(w, c.cache_env.keys);
  w.key("prepare").begin_array();
  for (const auto& step : c.prepare) {
    w.begin_object();
    w.key("cwd").value(step.cwd);
    w.key("fingerprint");
    contract_write_strings(w, step.fingerprint);
    w.key("name").value(step.name);
    w.key("run");
    contract_write_strings(w, step.run);
    w.key("tool").value(step.tool);
    w.end_object();
  }
  w.end_array();
  w.key("warm");
  contract_write_strings(w, c.warm);
  w.end_object();
  return w.take();
}

core::sys::SysResult<std::string> read_contract_text(const std::filesystem::path& path) {
  // Written only by the daemon, by a rename, in a directory a job's user can write as well: a
  // link, a FIFO or a huge file there is refused, never waited on.
  return core::fs::read_home_file(path, core::fs::HomeFileKind{.max_bytes = std::size_t{1} << 20});
}

// An unreadable file and malformed JSON both give none; a caller that needs the reason for a
// failed read uses read_contract_text.
std::optional<proto::json::Value> read_contract(const std::filesystem::path& path) {
  auto text = read_contract_text(path);
  if (!text) return std::nullopt;
  auto doc = proto::json::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::vector<std::string> contract_warm(const proto::json::Value& doc) {
  std::vector<std::string> out;
  const auto* warm = contract_member(doc, "warm");
  if (warm == nullptr || !warm->is_array()) return out;
  for (const auto& item : warm->items) {
    if (item.kind == proto::json::Value::Kind::kString) out.push_back(item.text);
  }
  return out;
}

// The two lists are decoded independently, so a missing or mistyped one leaves only its own half
// empty. A row such as {"key":"A","value":1} is dropped and the rows around it are kept.
CacheEnv contract_cache_env(const proto::json::Value& doc) {
  CacheEnv env;
  if (const auto* rows = contract_member(doc, "cache_env"); rows != nullptr && rows->is_array()) {
    for (const auto& row : rows->items) {
      const auto* k = contract_member(row, "key");
      const auto* v = contract_member(row, "value");
      if (k == nullptr || v == nullptr || k->kind != proto::json::Value::Kind::kString ||
          v->kind != proto::json::Value::Kind::kString) {
        continue;
      }
      env.rows.emplace_back(k->text, v->text);
    }
  }
  if (const auto* keys = contract_member(doc, "jobs_env"); keys != nullptr && keys->is_array()) {
    for (const auto& item : keys->items) {
      if (item.kind == proto::json::Value::Kind::kString) env.keys.push_back(item.text);
    }
  }
  return env;
}

// None and an empty list differ: none means the steps could not be decoded, an empty list that the
// contract asks for no steps. Skipping a bad step instead would let the later ones run without it.
std::optional<std::vector<proto::control::PrepareStep>> contract_prepare(
    const proto::json::Value& doc) {
  const auto* list = contract_member(doc, "prepare");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<proto::control::PrepareStep> steps;
  for (const auto& item : list->items) {
    if (!item.is_object()) return std::nullopt;
    proto::control::PrepareStep step;
    const auto* name = contract_member(item, "name");
    if (name == nullptr || name->kind != proto::json::Value::Kind::kString) return std::nullopt;
    step.name = name->text;
    // "run" must be present, but an empty array passes here; prepare_steps leaves out a step that
    // has no command.
    auto run = contract_strings_of(contract_member(item, "run"));
    if (!run) return std::nullopt;
    step.run = std::move(*run);
    // A missing fingerprint list reads as empty, as its wire form may end before it.
    const auto* fp = contract_member(item, "fingerprint");
    // Only a missing or null list reads as empty. Any other value that is not an array of strings
    // fails the whole contract's steps.
    if (fp != nullptr && !fp->is_null()) {
      auto prints = contract_strings_of(fp);
      if (!prints) return std::nullopt;
      step.fingerprint = std::move(*prints);
    }
    auto cwd = contract_optional_text(contract_member(item, "cwd"));
    auto tool = contract_optional_text(contract_member(item, "tool"));
    if (!cwd || !tool) return std::nullopt;
    step.cwd = std::move(*cwd);
    step.tool = std::move(*tool);
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace merovane::agent::workspace
