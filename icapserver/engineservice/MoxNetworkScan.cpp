/*
 * Scans files on remote daemons over a pool of reusable sessions. A scan takes an idle session or
 * connects a new one to the server with the most free capacity, and an asynchronous one is then
 * kept in requests_. CheckCallbacks moves those requests forward without blocking, and finish
 * converts a completed reply, gives up the session and calls the callback. Sessions point at
 * entries of servers_ and requests point at sessions, so neither may move in memory while in use.
 * Init sets the capacities and clears the marks that failed connects leave on servers.
 */
#include "icapserver/engineservice/MoxNetworkScan.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "icapserver/engineservice/MoxEngineError.h"

namespace {

// Names of one kind, one per piece between blanks or line feeds; a list
// left with one name shorter than two characters is emptied.
void split_names(const std::string& text, std::vector<std::string>& names) {
  names.clear();
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(" \n", at);
    const size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > at) names.push_back(text.substr(at, stop - at));
    at = stop + 1;
  }
  // "A B\nC" gives three names, while a lone "-" gives none.
  if (names.size() == 1 && names[0].size() <= 1) names.clear();
}

}  // namespace

MoxNetworkScan::MoxNetworkScan(const MoxServers& servers, const MoxIoParams* params) : callback_(nullptr) {
  if (servers.empty()) throw MoxEngineError(MOX_ERR_NO_SERVERS);
  if (params) params_ = *params;
  for (const MoxServer& server : servers) {
    RemoteServer remote;
    remote.address = server.address;
    remote.number = server.number;
    servers_.push_back(remote);
  }
}

MoxNetworkScan::~MoxNetworkScan() {
  for (Session& session : sessions_) {
    QvdSessionClose(session.session);
    QvdSessionDestroy(session.session);
  }
}

void MoxNetworkScan::Init() {
  // Only the marks and the capacity are reset: the sessions count stays, because open connections
  // outlive this call and kill_session still counts them down.
  for (RemoteServer& server : servers_) {
    server.capacity = server.number;
    server.busy = 0;
    server.failed = 0;
  }
}

uint32_t MoxNetworkScan::QvdFlags(unsigned long flags) {
  // Passes on bits 1, 2 and 4 to 12 of the caller's flags and always sets bits 13 to 21: 0x13
  // becomes 0x3FE012, with bit 0 dropped.
  return (static_cast<uint32_t>(flags) & (0x2u | 0x4u | 0x1FF0u)) | 0x3FE000u;
}

void MoxNetworkScan::Convert(const QvdResult& record, uint32_t code, MoxCheckResult& result) {
  // Clears what an earlier scan left in the caller's object, so an error carries no old names.
  result = MoxCheckResult();
  if (code != QVD_OK) {
    result.verdict = MOX_RES_ERROR;
    return;
  }
  // Indexed by the daemon's verdict number, so the order matters: 2 gives MOX_RES_CURED.
  static const MoxScanRes verdicts[] = {MOX_RES_OK,        MOX_RES_INFECTED,  MOX_RES_CURED,     MOX_RES_NOT_CURED,
                                        MOX_RES_WARNING,   MOX_RES_SUSPICION, MOX_RES_PROTECTED, MOX_RES_CORRUPTED,
                                        MOX_RES_DELETED,   MOX_RES_ERROR,     MOX_RES_NO_ACTION};
  result.verdict = record.verdict < sizeof(verdicts) / sizeof(verdicts[0]) ? verdicts[record.verdict] : MOX_RES_OK;
  split_names(record.warning, result.warning_names);
  split_names(record.infected, result.infected_names);
  split_names(record.suspicion, result.suspicious_names);
  split_names(record.cured, result.cured_names);
}

// Picks the unmarked server with the most free capacity; a tie goes to the larger number. With
// capacity 4 each, a server with 1 session (3 free) beats one with 3 sessions (1 free). Capacity
// ranks servers but does not limit them: free may reach zero or below, hence the signed
// arithmetic, and the server can still be chosen.
MoxNetworkScan::RemoteServer* MoxNetworkScan::choose_server() {
  RemoteServer* held = nullptr;
  for (RemoteServer& server : servers_) {
    if (!held) {
      // The first server is held even when marked; any unmarked one later replaces it, and the
      // check after the loop catches the case where none did.
      held = &server;
      continue;
    }
    if (server.busy || server.failed) continue;
    const bool held_marked = held->busy || held->failed;
    const int64_t free_here = static_cast<int64_t>(server.capacity) - server.sessions;
    const int64_t free_held = static_cast<int64_t>(held->capacity) - held->sessions;
    if (held_marked || free_here > free_held || (free_here == free_held && server.number > held->number))
      held = &server;
  }
  if (!held || held->busy || held->failed) throw MoxEngineError(MOX_ERR_BUSY, "there are no free servers");
  return held;
}

MoxNetworkScan::Session* MoxNetworkScan::get_session() {
  for (Session& session : sessions_) {
    if (session.in_use) continue;
    session.in_use = true;
    return &session;
  }
  qvd_session_s* qvd = QvdCreateSession(params_.buffer_size, params_.io_timeout1, params_.io_timeout2, 1);
  if (!qvd) throw MoxEngineError(MOX_ERR_NO_MEMORY, "get_session");
  // Each failed connect marks one server, which choose_server then passes over, so the loop ends
  // with a connection or with its "no free servers" error. The marks last until the next Init.
  for (;;) {
    RemoteServer* server;
    try {
      server = choose_server();
    } catch (...) {
      QvdSessionDestroy(qvd);
      throw;
    }
    const uint32_t code = QvdConnect(server->address.c_str(), params_.connect_timeout, qvd);
    if (code == QVD_OK) {
      Session session;
      session.session = qvd;
      session.in_use = true;
      session.server = server;
      sessions_.push_back(session);
      ++server->sessions;
      return &sessions_.back();
    }
    if (code == QVD_BUSY)
      server->busy = 1;
    else
      server->failed = 1;
  }
}

void MoxNetworkScan::put_session(Session* session) { session->in_use = false; }

void MoxNetworkScan::kill_session(Session* session) {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (&*it != session) continue;
    // The server's count must fall with the session, or its free capacity would look smaller for
    // good. The caller's pointer is dead after the erase.
    if (it->server) --it->server->sessions;
    QvdSessionClose(it->session);
    QvdSessionDestroy(it->session);
    sessions_.erase(it);
    return;
  }
}

void MoxNetworkScan::ScanFile(const char* path, int32_t id, unsigned long flags) {
  Session* session = get_session();
  // Queued before sending because the session writes its reply into request.result, which must
  // keep its address until the scan ends; a std::list element does.
  requests_.emplace_back();
  CheckRequest& request = requests_.back();
  request.path = path ? path : "";
  request.id = id;
  request.flags = flags;
  request.session = session;
  const uint32_t code = QvdScanFile(session->session, path, &request.result, QvdFlags(flags), nullptr);
  if (code != QVD_IN_PROGRESS) {
    requests_.pop_back();
    kill_session(session);
    throw MoxEngineError(MOX_ERR_REMOTE_SCAN);
  }
}

void MoxNetworkScan::ScanFile(const char* path, MoxCheckResult* result, unsigned long flags, unsigned long) {
  Session* session = get_session();
  QvdResult record;
  uint32_t code = QvdScanFile(session->session, path, &record, QvdFlags(flags), nullptr);
  if (code != QVD_IN_PROGRESS) {
    kill_session(session);
    throw MoxEngineError(MOX_ERR_REMOTE_SCAN);
  }
  const int fd = qvd_session_fd(session->session);
  while (qvd_session_busy(session->session)) {
    // The direction is asked anew on each turn, since a session changes from sending the request
    // to reading the reply.
    pollfd p = {fd, static_cast<short>(qvd_session_reading(session->session) ? POLLIN : POLLOUT), 0};
    const int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      kill_session(session);
      throw MoxEngineError(MOX_ERR_REMOTE_SCAN);
    }
    QvdSessionProcess(session->session);
  }
  code = qvd_session_result(session->session);
  if (result) Convert(record, code, *result);
  if (code == QVD_OK)
    put_session(session);
  else
    kill_session(session);
}

void MoxNetworkScan::finish(std::list<CheckRequest>::iterator request) {
  const uint32_t code = qvd_session_result(request->session->session);
  MoxCheckResult result;
  Convert(request->result, code, result);
  // A session that ended on an error may hold half a reply: it is not
  // reused.
  if (code == QVD_OK)
    put_session(request->session);
  else
    kill_session(request->session);
  // Path and id are copied because the erase destroys the request they live in. Erasing and giving
  // up the session before the callback lets the callback start or cancel scans without meeting
  // this finished one.
  const std::string path = request->path;
  const int32_t id = request->id;
  requests_.erase(request);
  callback_(path.c_str(), id, result, 0);
}

int MoxNetworkScan::CheckCallbacks() {
  if (!callback_) throw MoxEngineError(MOX_ERR_NOT_INITIALISED);
  std::vector<pollfd> fds;
  std::vector<int32_t> ids;
  for (const CheckRequest& request : requests_) {
    const bool reading = qvd_session_reading(request.session->session);
    fds.push_back({qvd_session_fd(request.session->session), static_cast<short>(reading ? POLLIN : POLLOUT), 0});
    // Ids are recorded rather than iterators, because a callback may erase requests while the loop
    // below runs.
    ids.push_back(request.id);
  }
  if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // The callback of an earlier request may have cancelled this one.
      auto request = std::find_if(requests_.begin(), requests_.end(),
                                  [&](const CheckRequest& r) { return r.id == ids[i]; });
      if (request == requests_.end()) continue;
      QvdSessionProcess(request->session->session);
      // A session that is still busy has only part of its exchange done; its request stays for a
      // later call.
      if (!qvd_session_busy(request->session->session)) finish(request);
    }
  }
  return static_cast<int>(requests_.size());
}

bool MoxNetworkScan::CancelScan(int32_t id) {
  auto request =
      std::find_if(requests_.begin(), requests_.end(), [&](const CheckRequest& r) { return r.id == id; });
  if (request == requests_.end()) return false;
  const std::string path = request->path;
  // The connection still owes a reply that would reach the next scan if it were reused, so it is
  // closed, and before the erase, since the session holds the address of the request's result.
  kill_session(request->session);
  requests_.erase(request);
  MoxCheckResult empty;
  if (callback_) callback_(path.c_str(), id, empty, 1);
  return true;
}

void MoxNetworkScan::ExportFdSet(int* max_fd, fd_set* read, fd_set* write) const {
  for (const CheckRequest& request : requests_) {
    const int fd = qvd_session_fd(request.session->session);
    // FD_SET is undefined for descriptors outside the set's range. A request skipped here still
    // advances, as CheckCallbacks polls every request itself.
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    FD_SET(fd, qvd_session_reading(request.session->session) ? read : write);
    // Only raised, never lowered, so the caller must set a starting value; the sets are added to,
    // not cleared.
    if (max_fd && fd > *max_fd) *max_fd = fd;
  }
}

void MoxNetworkScan::ExportPoll(MoxPoll* sink) const {
  for (const CheckRequest& request : requests_) {
    const bool reading = qvd_session_reading(request.session->session);
    // Each session is watched in one direction only, so the export has to be repeated once a
    // session turns from writing to reading.
    pollfd fd = {qvd_session_fd(request.session->session), static_cast<short>(reading ? POLLRDNORM : POLLWRNORM), 0};
    sink->PollFd(&fd);
  }
}

bool MoxNetworkScan::data_ready(const fd_set* read, const fd_set* write) const {
  for (const CheckRequest& request : requests_) {
    const int fd = qvd_session_fd(request.session->session);
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    // Tests the set that ExportFdSet would choose now, so the answer fits only while no session
    // has changed direction since the export.
    if (FD_ISSET(fd, qvd_session_reading(request.session->session) ? read : write)) return true;
  }
  return false;
}
