/*
 * Joins the kernel context and a content store into the one host object that the document router
 * works with. Questions about the session, the network and the data folder are answered from the
 * context, and operations on content are passed to the store. router_for takes both over, wraps
 * them in a shared CtxHost and gives that to the router, with the sweep's executor when there is
 * one.
 */
#include "docs/ctx.h"

#include "docs/constants.h"
#include "docs/docs.h"
#include "kernel/bearer.h"

namespace q7::docs::ctx {

kernel::Task<host::SaveResult> NoQueue::save_content(std::string, std::filesystem::path,
                                                     std::optional<std::int64_t>) {
  co_return std::unexpected(std::string(kNoQueueText));
}

kernel::Task<host::CreateResult> NoQueue::create_file(std::string, std::string, std::string, std::filesystem::path) {
  co_return std::unexpected(host::HostError::failed(std::string(kNoQueueText)));
}

kernel::Task<host::ConflictsResult> NoQueue::conflicts() { co_return std::vector<host::Conflict>{}; }

kernel::Task<host::ResolveResult> NoQueue::resolve_conflict(std::string, host::ConflictAction) {
  co_return std::unexpected(host::HostError::gone());
}

// Trailing slashes are cut so that two spellings of one node address, with and without them, give
// the same text; account_scope builds on this text and would otherwise differ between them.
std::optional<std::string> server_text(const kernel::Session& session) {
  auto url = session.node_url();
  if (!url) return std::nullopt;
  std::string text(url->buffer());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> CtxHost::server_url() const {
  if (!ctx_.session) return std::nullopt;
  return server_text(*ctx_.session);
}

kernel::Task<std::optional<kernel::Bearer>> CtxHost::bearer() {
  if (!ctx_.session) co_return std::nullopt;
  co_return co_await ctx_.session->bearer();
}

// Only a definite Offline counts as offline; any other network state lets the callers try.
bool CtxHost::online() const { return ctx_.net.get() != kernel::NetState::Offline; }

std::filesystem::path CtxHost::data_dir() const { return ctx_.data_dir / kDocsFolder; }

// The scope joins the node and the account, so the same account id on two nodes gives two scopes.
// It is none as soon as the session, its node address or its account id is missing, so callers
// must treat none as "not known" and not as a scope of its own.
std::optional<std::string> CtxHost::account_scope() const {
  auto server = server_url();
  if (!server || !ctx_.session) return std::nullopt;
  auto account = ctx_.session->account_id();
  if (!account) return std::nullopt;
  return *server + "#" + *account;
}

kernel::Task<host::SaveResult> CtxHost::save_content(std::string id, std::filesystem::path file,
                                                     std::optional<std::int64_t> base) {
  // The local copy of the pointer lives in the coroutine's frame and keeps the store alive while
  // the call is suspended, even if this host goes away meanwhile. The other asynchronous
  // operations below do the same.
  auto store = store_;
  co_return co_await store->save_content(std::move(id), std::move(file), base);
}

kernel::Task<host::SaveResult> CtxHost::save_hashed(std::string id, std::filesystem::path file,
                                                    std::optional<std::int64_t> base, host::FileDigest digest) {
  auto store = store_;
  // Passed on as a hashed save of its own: going through save_content would lose the digest.
  co_return co_await store->save_hashed(std::move(id), std::move(file), base, std::move(digest));
}

kernel::Task<host::CreateResult> CtxHost::create_file(std::string parent_id, std::string parent_type,
                                                      std::string file_name, std::filesystem::path file) {
  auto store = store_;
  co_return co_await store->create_file(std::move(parent_id), std::move(parent_type), std::move(file_name),
                                        std::move(file));
}

kernel::Task<host::ConflictsResult> CtxHost::conflicts() {
  auto store = store_;
  co_return co_await store->conflicts();
}

kernel::Task<host::ResolveResult> CtxHost::resolve_conflict(std::string id, host::ConflictAction action) {
  auto store = store_;
  co_return co_await store->resolve_conflict(std::move(id), action);
}

kernel::Router router_for(kernel::KernelCtx ctx, std::shared_ptr<ContentStore> store) {
  return router(std::make_shared<CtxHost>(std::move(ctx), std::move(store)));
}

kernel::Router router_for(kernel::KernelCtx ctx, std::shared_ptr<ContentStore> store, kernel::Executor sweeper) {
  return router(std::make_shared<CtxHost>(std::move(ctx), std::move(store)), std::move(sweeper));
}

}  // namespace q7::docs::ctx
