/*
 * Hands connections the members book and works out from it which member a connection or a job's
 * air id belongs to. The book is fetched first, by a coroutine; the lookups then take it by
 * reference and never suspend.
 */
#include "agent/serve/members_book.h"

#include "core/state/home_files.h"
#include "core/sync/blocking.h"

namespace merovane::agent::serve {
namespace {

/// Reads the book for the blocking pool. (A named callable: g++ 12 mishandles lambdas with
/// captures made inside a coroutine.)
struct ReadBook {
  // Shared ownership keeps the cache alive while the read runs on another thread.
  std::shared_ptr<core::state::HomeFiles> files;
  std::shared_ptr<const core::roster::Book> operator()() const { return files->book.get(); }
};

}  // namespace

asio::awaitable<std::shared_ptr<const core::roster::Book>> members_book(
    std::shared_ptr<core::state::HomeFiles> files) {
  if (!files) co_return std::make_shared<const core::roster::Book>();
  // A book that peek can give is returned without a trip to the blocking pool.
  if (auto known = files->book.peek()) co_return known;
  ReadBook read{std::move(files)};
  co_return co_await core::sync::run_blocking(std::move(read));
}

Peer peer_after_hello(std::string client_id, const std::optional<std::string>& air_id,
                      const std::optional<std::string>& gate_member, bool prefaced,
                      const core::roster::Book& book) {
  Peer peer;
  peer.client_id = std::move(client_id);
  peer.gated = prefaced;
  if (prefaced) {
    peer.member = gate_member;
    // An air id that fails this test leaves peer.air_id empty, while the member named by the gate
    // still stands.
    if (air_id && gate_member && book.member_holds(*gate_member, *air_id)) peer.air_id = air_id;
    return peer;
  }
  peer.air_id = air_id;
  if (air_id) peer.member = book.member_for_air(*air_id);
  return peer;
}

std::optional<std::string> member_of_air(const core::roster::Book& book,
                                         const std::optional<std::string>& air_id) {
  if (!air_id) return std::nullopt;
  return book.member_for_air(*air_id);
}

}  // namespace merovane::agent::serve
