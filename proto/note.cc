/*
 * Reads notes and receipts from JSON and writes receipts back. Notes pass through a MessagePack
 * value tree and the shared record decoder, while a receipt is a bare string looked up in a name
 * table.
 */
#include "proto/note.h"

#include "proto/msgpack/from_json.h"

namespace merovane::proto::jobs {

namespace {

// The order must follow `Receipt::Kind` from `ok` to `pending`, because positions are cast to and
// from the kind.
constexpr std::array<std::string_view, 9> kReceiptNames = {
    "ok", "infra", "detached", "local", "refused", "killed", "tool-missing", "bypass", "pending"};

template <class T>
tl::expected<T, std::string> read_json(const json::Value& value) {
  msgpack::Value tree = msgpack::from_json(value);
  T out{};
  if (auto st = msgpack::decode(tree, out); !st) return tl::unexpected(std::move(st.error().text));
  return out;
}

}  // namespace

tl::expected<Note, std::string> note_from_json(const json::Value& value) {
  return read_json<Note>(value);
}

tl::expected<std::vector<Note>, std::string> notes_from_json(const json::Value& value) {
  return read_json<std::vector<Note>>(value);
}

Receipt Receipt::from_name(std::string_view name) {
  for (std::size_t k = 0; k < kReceiptNames.size(); ++k) {
    if (kReceiptNames[k] == name) return Receipt(static_cast<Kind>(k));
  }
  // The text is copied, so the receipt does not depend on the caller's view.
  Receipt receipt(Kind::other);
  receipt.other_ = std::string(name);
  return receipt;
}

std::string_view Receipt::name() const {
  // This test must come first: `other` is 9, one past the table's last index.
  if (kind_ == Kind::other) return other_;
  return kReceiptNames[static_cast<std::size_t>(kind_)];
}

void json_write(JsonWriter& w, const Receipt& receipt) { w.value(receipt.name()); }

tl::expected<Receipt, std::string> receipt_from_json(const json::Value& value) {
  if (value.kind != json::Value::Kind::kString) {
    return tl::unexpected(msgpack::invalid_type(msgpack::from_json(value), "a string").text);
  }
  return Receipt::from_name(value.text);
}

}  // namespace merovane::proto::jobs
