// The server's handler set and the helpers its handlers share. Internal to
// the server library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/reverse_proxy.h"
#include "http/router.h"
#include "index/store.h"
#include "protocol/answers.h"
#include "protocol/hash.h"
#include "server/public_links.h"
#include "server/publications.h"
#include "server/server.h"

namespace kelbrin::server {

class api {
 public:
  api(const Deps& deps, std::unique_ptr<publicPages> pages);

  // Registers the route table on router.
  void routes(http::Router& router, const std::shared_ptr<api>& self);

  // --- Server-wide helpers ---
  Time now() const;
  // Sets a zero time to now, then appends the event to the store's log.
  Result<void> append(const Context& ctx, index::Event event);
  // Place of an index path in the shared tree; ErrEscapesDataDir.
  Result<std::string> filesPath(std::string_view rel) const;

  // --- Handlers ---
  void health(http::ResponseWriter& w, http::Request& r);
  void room(http::ResponseWriter& w, http::Request& r);
  void join(http::ResponseWriter& w, http::Request& r);
  void joinState(http::ResponseWriter& w, http::Request& r);
  void leave(http::ResponseWriter& w, http::Request& r);
  void changes(http::ResponseWriter& w, http::Request& r);
  void download(http::ResponseWriter& w, http::Request& r);
  void remove(http::ResponseWriter& w, http::Request& r);
  void openUpload(http::ResponseWriter& w, http::Request& r);
  void chunk(http::ResponseWriter& w, http::Request& r);
  void completeUpload(http::ResponseWriter& w, http::Request& r);
  void uploadWhole(http::ResponseWriter& w, http::Request& r);
  void purgeFetch(http::ResponseWriter& w, http::Request& r);
  void purgeStart(http::ResponseWriter& w, http::Request& r);
  void purgeComplete(http::ResponseWriter& w, http::Request& r);
  void logo(http::ResponseWriter& w, http::Request& r);
  void sharePage(http::ResponseWriter& w, http::Request& r);
  void shareFile(http::ResponseWriter& w, http::Request& r);
  void shareArchive(http::ResponseWriter& w, http::Request& r);
  void shareUnlock(http::ResponseWriter& w, http::Request& r);
  void receivePage(http::ResponseWriter& w, http::Request& r);
  void receiveFiles(http::ResponseWriter& w, http::Request& r);
  void receiveUnlock(http::ResponseWriter& w, http::Request& r);
  void reviewPage(http::ResponseWriter& w, http::Request& r);
  void reviewUnlock(http::ResponseWriter& w, http::Request& r);
  void reviewRespond(http::ResponseWriter& w, http::Request& r);
  void reviewFile(http::ResponseWriter& w, http::Request& r);
  void reviewSummaries(http::ResponseWriter& w, http::Request& r);
  void backup(http::ResponseWriter& w, http::Request& r);

  // The authenticated active computer, or nullopt after answering.
  std::optional<index::Machine> authSync(http::ResponseWriter& w, http::Request& r);
  // True when a synchronisation call may name path; answers 403 otherwise.
  bool syncPathAllowed(http::ResponseWriter& w, std::string_view path, const index::Machine& m);
  // The 409 conflict answer for path, looked up afresh.
  void writeConflict(http::ResponseWriter& w, const Context& ctx, std::string_view path);
  void writeConflictBody(http::ResponseWriter& w, bool live, const protocol::FileEntry& entry);

  // The open share link the request names, after the public headers;
  // nullopt after answering 404 (or 500 for a store error).
  std::optional<index::Share> openShare(http::ResponseWriter& w, http::Request& r);
  // The link's current published version; nullptr after answering 500.
  std::shared_ptr<const publication> publishedShare(http::ResponseWriter& w, const http::Request& r,
                                                    const index::Share& s);

  // The open receiving link the request names, after the public headers;
  // nullopt after answering 404 (or 500 for a store error).
  std::optional<index::InboundLink> openInbound(http::ResponseWriter& w, http::Request& r);
  // Puts a file sent through a receiving link into its folder's "Indsendt"
  // under the tree lock: next is a flushed file in tmp holding size bytes
  // of hash, name a safe incoming name. Gives the name it was stored under
  // ("name (2).ext" and so on when taken). ErrNotFound when the link is
  // closed or gone, ErrQuota past the disk ceiling.
  Result<std::string> installInbound(const Context& ctx, std::string_view link_id,
                                     const std::string& name, const std::string& next,
                                     const std::string& hash, int64_t size);

  // The open review link the request names, after the public headers;
  // nullopt after answering 404 (or 500 for a store error).
  std::optional<index::Review> activeReview(http::ResponseWriter& w, http::Request& r);
  // A new token of the review's answer form, live for an hour and good for
  // one answer. Ended tokens of every review go first; a review holding
  // its most tokens loses the one that ends first.
  Result<std::string> newReviewForm(std::string_view review_id);
  // Spends a token of the review's answer form: true when it was live.
  bool consumeReviewForm(std::string_view review_id, std::string_view token);

  std::string effectiveRole(const index::Machine& m) const;
  bool websiteAccess(const index::Machine& m) const;

  Deps deps_;
  platform::Env* env_;
  std::string files_dir_;
  std::string tmp_dir_;
  std::optional<http::ReverseProxy> proxy_;
  std::unique_ptr<publicPages> public_;
  std::unique_ptr<pinLock> pins_;
  std::unique_ptr<publications> publications_;
  std::mutex complete_;  // serialises upload completion; taken before treeLock
  // Bundle archives are unpacked one at a time, each within what the disk
  // ceiling leaves once the live tree and the other uploads are counted.
  std::mutex unpack_;
  // What each upload being worked on is busy with, guarded by uploads_mu_.
  // One request at a time works on an upload: a second chunk meanwhile is
  // refused, so that its truncation back to the offset can never cut off
  // the bytes of the first, and nothing overlaps a completion, which moves
  // the part file into the tree.
  enum class UploadWork { kChunk, kComplete };
  std::mutex uploads_mu_;
  std::map<std::string, UploadWork> busy_;
  // When uploads left untouched were last removed, guarded by uploads_mu_.
  Time swept_;
  // The hash of the bytes each upload received, kept while they arrived in
  // order from its start, so completion need not read them again; guarded
  // by uploads_mu_. An upload without one (the server restarted, a chunk
  // failed) is read again at completion.
  struct RunningHash {
    int64_t offset = 0;
    protocol::Sha256 sum;
  };
  std::map<std::string, RunningHash> running_;
  // The running hash of upload id when it covers exactly offset bytes (a
  // fresh one at offset 0), taken out of running_; nullopt otherwise.
  std::optional<protocol::Sha256> takeRunningHash(const std::string& id, int64_t offset);
  // Serialises joins without an invitation code; guards join_refused_, when
  // a join was last refused in the event log.
  std::mutex join_mu_;
  Time join_refused_;
  // When this process last wrote each computer's `seen`, guarded by
  // touched_mu_. Requests come many per second while files move; `seen`
  // is written at most once a second per computer.
  std::mutex touched_mu_;
  std::map<std::string, Time> touched_;
  // One backup at a time.
  std::mutex backup_;
  // Upload requests per receiving link in the current hour, guarded by
  // receive_mu_. Kept in memory only, like the PIN tries.
  struct uploadWindow {
    int count = 0;
    Time until;
  };
  std::mutex receive_mu_;
  std::map<std::string, uploadWindow, std::less<>> receive_tries_;
  // Change-feed requests waiting for news (holdForChange).
  std::atomic<int> waiting_{0};
  // Per review, the tokens of its answer forms and when each ends; guarded
  // by review_mu_, which is held for the map work only.
  std::mutex review_mu_;
  std::map<std::string, std::map<std::string, Time, std::less<>>, std::less<>> review_forms_;

 private:
  // The revoked computer of a cleanup call, or nullopt after answering.
  std::optional<index::Machine> authRevoked(http::ResponseWriter& w, http::Request& r);
  protocol::JoinStatus joinStatus(const index::Machine& m) const;
  void discard(const Context& ctx, const index::Upload& u);
  // True when content of size may go to path over base_hash for person:
  // it fits under the disk ceiling beside the tree and the uploads in
  // progress, the base is the live version, and no other live path is in
  // the way. Answers and gives false otherwise.
  bool admitUpload(http::ResponseWriter& w, const Context& ctx, const std::string& path,
                   int64_t size, const std::string& base_hash, const std::string& person);
  // Installs the verified content of upload u (a file, or a bundle's
  // unpacked folder, of size bytes) and answers with the new entry; the
  // upload is dropped on failure and answered with its error. recorded
  // tells whether u's record is in the store already; if not, it is
  // written before anything moves. flushed tells whether the content is
  // durable already; if not, the installation flushes it.
  void finishUpload(http::ResponseWriter& w, const Context& ctx, const index::Upload& u,
                    const std::string& content, int64_t size, bool recorded, bool flushed);
  void uploadError(http::ResponseWriter& w, const Context& ctx, const index::Upload& u,
                   const Error& err);
  // One verified upload on its way into the tree, and what became of it.
  struct installJob {
    const index::Upload* u = nullptr;
    std::string content;  // the file or unpacked folder to move in
    int64_t size = 0;
    bool recorded = false;
    // False while the content still waits for its flush: the installation
    // flushes the file system once for the whole group, markers included.
    bool flushed = true;
    std::string fold;  // u's path case-folded
    // Filled by the installation. A stale base fails with ErrBase and
    // fills live and current; another live path in the way fails with
    // ErrClash and fills current with it.
    std::optional<Error> err;
    protocol::FileEntry entry;
    bool live = false;
    protocol::FileEntry current;
    // Set by the installation while the job is in the tree but not
    // committed.
    bool moved_aside = false;
    bool done = false;  // guarded by group_mu_
  };
  // Puts the job's content in place of its path and commits it, together
  // with the other jobs waiting at the same time: one flush of their
  // markers and one index transaction for all of them. Returns when the
  // job is done.
  void install(installJob& job);
  // Installs a group of jobs whose paths cannot meet, under the tree lock.
  void installGroup(const std::vector<installJob*>& group);
  // The checks of a job under the tree lock, with used the bytes that the
  // tree and the jobs admitted before it take.
  Result<void> admitJob(const Context& ctx, installJob& job, int64_t used);
  // Moves a job's content to its path, the previous item aside.
  Result<void> moveIn(installJob& job);
  // Takes a move of moveIn back.
  void moveBack(installJob& job);
  // Jobs waiting to be installed, and whether a group is being installed
  // now; guarded by group_mu_. The request that finds no group at work
  // installs the waiting jobs, its own among them.
  std::mutex group_mu_;
  std::condition_variable group_cv_;
  std::vector<installJob*> queued_;
  bool installing_ = false;
  // The caller's upload named by the request, read while this request holds
  // it for work; nullopt after answering (404 for an unknown id or another
  // person's upload, 409 "offset" for a chunk meeting a chunk, 503 "busy"
  // for anything meeting a completion or a completion meeting a chunk).
  struct Held;
  std::optional<Held> ownUpload(http::ResponseWriter& w, http::Request& r, const index::Machine& m,
                                UploadWork work);
  // Removes uploads untouched for kUploadLifetime when the last sweep is a
  // day old; uploads being worked on are left alone.
  void sweepUploads(const Context& ctx);
  // The 409 answer naming the live entry in the way of a path.
  void writeClash(http::ResponseWriter& w, const protocol::FileEntry& clash);
  // Holds a change-feed request until a commit raises the generation past
  // `generation`, wait passes, or the server begins to stop; gives the wait
  // it was willing to hold, in seconds: 0 (at once) when the store cannot
  // wait or kMaxChangeWaiters requests wait already.
  int64_t holdForChange(http::Request& r, int64_t generation, std::chrono::seconds wait);
};

// Releases an upload held for work when it goes.
struct api::Held {
  Held(api* owner, index::Upload upload) : owner(owner), u(std::move(upload)) {}
  Held(Held&& o) noexcept : owner(std::exchange(o.owner, nullptr)), u(std::move(o.u)) {}
  Held& operator=(Held&&) = delete;
  ~Held();
  api* owner;
  index::Upload u;
};

// Writes a prepared answer.
void send(http::ResponseWriter& w, const protocol::Answer& a);

// Writes a body to the answer as it is produced.
class AnswerSink : public Writer {
 public:
  explicit AnswerSink(http::ResponseWriter& w) : w_(w) {}
  Result<void> Write(std::string_view data) override { return w_.Write(data); }

 private:
  http::ResponseWriter& w_;
};

// The JSON answer of a record.
template <typename T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  send(w, protocol::JSONAnswer(status, value));
}
// Reads a JSON request body (first kMaxJSONBody bytes) into target;
// answers 400 "request" and gives false on a bad body.
template <typename T>
bool readJSON(http::ResponseWriter& w, http::Request& r, T* target);
// Reads the request body's first kMaxJSONBody bytes.
Result<std::string> readBody(http::Request& r);
// The quota error of an installation: the disk ceiling would be passed.
inline const ErrorKind ErrQuota{"quota"};
// Whether size s fits under ceiling c with live usage u.
inline bool fits(int64_t s, int64_t u, int64_t c) {
  return s >= 0 && c > 0 && s <= c && u <= c - s;
}

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> newID(platform::Env& env);
// True for 32 digits or lower-case letters a to f.
bool isID(std::string_view id);

template <typename T>
bool readJSON(http::ResponseWriter& w, http::Request& r, T* target) {
  auto body = readBody(r);
  if (!body || !protocol::DecodeRequestBody(*body, target)) {
    send(w, protocol::ShortError(protocol::kErrRequest));
    return false;
  }
  return true;
}

}  // namespace kelbrin::server
