/*
 * Takes resource requests from a queue, downloads their data, metadata or both over HTTP, and
 * passes them on through the response queue. Run drives the work: the retrieval methods call
 * RetrieveWithRetries, which moves through the repositories and calls DownloadFile, which charges
 * the memory limiter before it reads a body. Other threads steer the worker through the stop and
 * abort flags and the conditions it waits on. The queues and the limiter must be set before
 * Initialize, and Initialize must succeed before Run.
 */
#include "engine/resource/http_thread.h"

#include <new>

#include "engine/file_entry.h"
#include "engine/patch_status.h"
#include "engine/resource/http_connection.h"
#include "engine/resource/memory_limiter.h"
#include "foundation/logger.h"
#include "foundation/lookup3.h"
#include "foundation/memory_buffer.h"
#include "platform/clock.h"

namespace ResourceSystem {

namespace {

// Below this many bytes a worker's speed means nothing yet.
constexpr uint64_t kSpeedThreshold = 100000;

bool IsHttpUrl(const WideString& url) {
  if (url.Length() < 7) return false;
  const char16_t* text = url.Text();
  if (text[4] != u':' || text[5] != u'/' || text[6] != u'/') return false;
  return WideString(text, 4).CompareNoCase(u"http") == 0;
}

// The most bytes a body for `request` may announce: what its manifest entry
// says when it says it, else the whole budget (none when there is no
// budget). A server must not make a worker reserve without bound.
int64_t ExpectedLength(const ResourceRequest* request, bool metadata, int64_t limit) {
  // A limit of zero or less becomes -1, which DownloadFile takes as no cap, since it compares only
  // when maxLength is 0 or more.
  const int64_t fallback = limit > 0 ? limit : -1;
  if (metadata) {
    const PatchClient::PackFileEntry* entry = request->packFileEntry;
    if (entry != nullptr && entry->has(PatchClient::kMarkMetadataLength))
      return entry->metadataLength;
    return fallback;
  }
  if (request->packFileEntry != nullptr &&
      request->packFileEntry->has(PatchClient::kMarkStoredLength))
    return request->packFileEntry->storedLength;
  if (request->fileEntry != nullptr && request->fileEntry->has(PatchClient::kMarkStoredLength))
    return request->fileEntry->storedLength;
  return fallback;
}

}  // namespace

HttpThread::HttpThread()
    : credentialsCondition_(&credentialsLock_),
      repositoryCondition_(&repositoryLock_),
      pauseCondition_(&pauseLock_) {}

// GetHandler creates the handler on first use and this object owns it.
HttpThread::~HttpThread() { delete handler_; }

bool HttpThread::Initialize() {
  if (logger_ == nullptr) return false;
  if (requests_ == nullptr) {
    Log(logger_, 1, "Failed to init http thread.  Request queue objects were not set.");
    return false;
  }
  if (responses_ == nullptr) {
    Log(logger_, 1, "Failed to init http thread.  Response queue objects were not set.");
    return false;
  }
  if (limiter_ == nullptr) {
    Log(logger_, 1, "Failed to init http thread.  Memory Limiter was not set.");
    return false;
  }
  initialized_ = true;
  return true;
}

void HttpThread::Stop() {
  // Both flags are set before anything is woken, so a worker that comes back from a wait finds
  // them already set. The queue and the limiter are woken as well, because the worker may be
  // blocked there and not on one of the three conditions.
  stop_.store(true);
  aborted_.store(true);
  for (GenThread::Win32Condition* condition :
       {&credentialsCondition_, &repositoryCondition_, &pauseCondition_}) {
    condition->Signal();
    condition->Shutdown();
  }
  if (requests_ != nullptr) requests_->Wake();
  if (limiter_ != nullptr) limiter_->WakeWaiters();
}

void HttpThread::Resume() {
  aborted_.store(false);
  pauseCondition_.Signal();
}

void HttpThread::Abort() {
  // Unlike Stop, this leaves the conditions open, so the worker can go on after Resume or
  // SetRepositories.
  aborted_.store(true);
  if (requests_ != nullptr) requests_->Wake();
  // A worker waiting for the user or for memory must come back, or the
  // module's abort would wait for it for ever.
  credentialsCondition_.Signal();
  if (limiter_ != nullptr) limiter_->WakeWaiters();
}

void HttpThread::SetUI(PatchClient::iPatchStatusSink* sink, uint64_t mask) {
  // The worker calls the sink while holding this lock, so replacing the sink waits for a report in
  // progress, and later reports go to the new one.
  GenThread::AutoMutex lock(&statusLock_);
  sink_ = sink;
  mask_ = mask;
}

void HttpThread::SetCredentials(const WideString& userName, const WideString& password) {
  GenThread::AutoMutex lock(&credentialsLock_);
  userName_ = userName;
  password_ = password;
  // Clearing the flag is what tells PromptForCredentials that an answer came, as opposed to a wake
  // from Abort. Outside a prompt the texts are just stored for the next download.
  if (waitingForCredentials_) {
    waitingForCredentials_ = false;
    credentialsCondition_.Signal();
  }
}

void HttpThread::SetRepositories(const RepositoryList& repositories) {
  {
    GenThread::AutoMutex lock(&repositoryLock_);
    if (&repositories != &repositories_) repositories_ = repositories;
    current_ = 0;
    cleared_ = false;
    repositoryCondition_.Signal();
  }
  // A new list also ends an abort, including the one ClearRepositories starts, so no separate
  // Resume is needed.
  aborted_.store(false);
  pauseCondition_.Signal();
}

void HttpThread::ClearRepositories() {
  GenThread::AutoMutex lock(&repositoryLock_);
  repositories_.clear();
  current_ = 0;
  cleared_ = true;
  aborted_.store(true);
  if (requests_ != nullptr) requests_->Wake();
}

uint64_t HttpThread::GetSpeed() {
  const uint64_t bytes = bytesReceived_.load();
  const uint64_t time = transferTime_.load();
  // A result of 0 means that the speed is not known yet. Beyond the threshold, 300000 bytes over a
  // time of 1500 give 200000. With a time of 0 the byte count itself is returned, which avoids a
  // division by zero.
  if (bytes < kSpeedThreshold) return 0;
  if (time == 0) return bytes;
  return bytes * 1000 / time;
}

uint64_t HttpThread::GetLatency() { return latency_.load(); }

void HttpThread::ReportProgress(uint64_t bytesRead, uint64_t totalBytes, uint64_t rate) {
  GenThread::AutoMutex lock(&statusLock_);
  // Narrowed to the three fields filled in below, so the sink is not told to read a field that
  // this status leaves unset.
  const uint64_t mask = mask_ & (PatchClient::kFieldStepTotal | PatchClient::kFieldStepDone |
                                 PatchClient::kFieldRate);
  if (sink_ == nullptr || mask == 0) return;
  PatchStatus status;
  status.stepDone = bytesRead;
  status.stepTotal = totalBytes;
  status.rate = rate;
  sink_->updateStatus(status, mask);
}

bool HttpThread::IsAborted() { return Halted(); }

// Ownership passes to the queue that accepts the request, shown by a return of 0. A refused
// PushFront falls through to the response queue, and if that refuses too, the request is deleted
// here. Callers must not touch the request afterwards.
void HttpThread::GiveBack(ResourceRequest* request, bool toRequests) {
  if (toRequests && requests_->PushFront(request) == 0) return;
  if (responses_->PushBack(request) == 0) return;
  delete request;
}

void HttpThread::Run() {
  if (!initialized_) {
    Log(logger_, 1, "Thread was not initialized properly.  Aborting thread.");
    return;
  }
  while (!stop_.load()) {
    // Cleared at the top of each pass, so a worker that is paused or waiting for repositories
    // counts as idle.
    busy_.store(false);
    {
      GenThread::AutoMutex lock(&pauseLock_);
      if (aborted_.load()) {
        // Going back to the loop test lets Stop, which shuts the condition down, end the thread
        // from this wait.
        if (!pauseCondition_.Wait() || aborted_.load()) continue;
      }
    }
    {
      // Only a cleared list is waited for: one handed over empty never
      // fills, and its requests must fail rather than wait.
      GenThread::AutoMutex lock(&repositoryLock_);
      if (cleared_ && (!repositoryCondition_.Wait() || cleared_)) continue;
    }
    // Busy before the take and the abort check after it: an abort that
    // finds this worker idle is sure it will take nothing more.
    busy_.store(true);
    if (aborted_.load()) continue;
    ResourceRequest* request = requests_->Pop(true);
    if (request == nullptr) continue;

    // Stop sets the abort flag too, so it has to be tested first: a stopping worker returns the
    // request to the front of the queue, while an aborted one answers it through the response
    // queue.
    if (stop_.load()) {
      GiveBack(request, true);
      continue;
    }
    if (aborted_.load()) {
      GiveBack(request, false);
      continue;
    }
    switch (request->kind) {
      case kRequestData: RetrieveData(request); break;
      case kRequestMetadata: RetrieveMetadata(request); break;
      case kRequestDataAndMetadata:
        RetrieveData(request);
        // The metadata outcome overwrites the status, so a request whose metadata fails ends as
        // failed although its data stays attached.
        if (request->status == kRequestDone) RetrieveMetadata(request);
        break;
      default: request->status = kRequestUnknownKind; break;
    }
    // A download cut short by a halt leaves kRequestNotHandled. If the halt has been lifted by
    // now, the request is queued for another try; otherwise it goes out as a response with that
    // status.
    if (request->status == kRequestNotHandled && !Halted()) {
      Log(logger_, 7, "Re-queueing unhandled file retrieval request");
      GiveBack(request, true);
    } else {
      GiveBack(request, false);
    }
  }
  busy_.store(false);
  Log(logger_, 5, "Resource handler thread shutting down.");
}

void HttpThread::RetrieveData(ResourceRequest* request) {
  {
    GenThread::AutoMutex lock(&statusLock_);
    if (sink_ != nullptr && (mask_ & PatchClient::kFieldText2)) {
      PatchStatus status;
      status.text2 = request->displayName;
      sink_->updateStatus(status, PatchClient::kFieldText2);
    }
  }
  if (request->data != nullptr) {
    Log(logger_, 7, "Skipping retrieval for [%ls]. File data already in memory.",
        request->relativePath);
    request->status = kRequestDone;
    return;
  }
  // The stored hash goes in as the expected value for the query and is replaced by the hash of the
  // received body. After a failure it keeps its old value.
  request->data = RetrieveWithRetries(request->relativePath, &request->status, request->dataHash,
                                      &request->dataHash, false,
                                      ExpectedLength(request, false, limiter_->GetLimit()));
}

void HttpThread::RetrieveMetadata(ResourceRequest* request) {
  WideString path = request->relativePath;
  path.Append(u".meta");
  // Metadata is fetched as forced, so its memory is charged through ForceReserve and not through
  // the reservation that an abort can break off.
  DataIO::iMemoryBuffer* metadata =
      RetrieveWithRetries(path, &request->status, request->metadataHash, &request->metadataHash,
                          true, ExpectedLength(request, true, limiter_->GetLimit()));
  if (metadata != nullptr && request->metadata != nullptr) {
    // The older copy's charge goes with it, so that charges and releases
    // still pair.
    limiter_->Release(request->metadata->GetSize());
    delete request->metadata;
  }
  if (metadata != nullptr) request->metadata = metadata;
}

WideString HttpThread::BuildQuery(uint32_t expectedHash) {
  WideString query;
  // With both options on, a hash of 0x1A2B and a number of 17 give "?h=00001A2B&a=17"; with only
  // the second, "?a=17".
  if (hashOption_.load()) query.Format(u"?h=%08X", expectedHash);
  if (randomNumberOption_.load()) {
    const uint64_t counter = platform::TimeStampCounter();
    // Folds the halves of the counter together and clears the top bit, so the number is never
    // negative: 0x0000000180000005 folds to 0x80000004 and yields 4.
    const int32_t number = int32_t((uint32_t(counter) ^ uint32_t(counter >> 32)) & 0x7fffffffu);
    WideString part;
    part.Format(u"%lsa=%d", query.IsEmpty() ? u"?" : u"&", number);
    query.Append(part);
  }
  return query;
}

DataIO::iMemoryBuffer* HttpThread::RetrieveWithRetries(const WideString& path, uint32_t* status,
                                                       uint32_t expectedHash, uint32_t* hash,
                                                       bool forced, int64_t maxLength) {
  // Held through the downloads and released only around the credentials prompt, so that is the one
  // time the list can change during a retrieval. The repeated checks for an empty list below exist
  // for that case.
  GenThread::AutoMutex lock(&repositoryLock_);
  if (repositories_.empty()) {
    Log(logger_, 1, "No available file repositories");
    *status = kRequestNoRepositories;
    return nullptr;
  }
  WideString target = path;
  target.Append(BuildQuery(expectedHash));

  // The first try is not counted as a retry: a retryCount_ of 2 allows three attempts, each on the
  // next repository. Trying again after new credentials stays on the same repository and uses up
  // no attempt.
  for (int32_t attempt = 0; attempt <= retryCount_; ++attempt) {
    if (repositories_.empty()) {
      *status = kRequestNoRepositories;
      return nullptr;
    }
    if (current_ >= repositories_.size()) current_ = 0;
    // A copy, because the list may be replaced while the lock is released for the prompt.
    const WideString base = repositories_[current_];
    while (!Halted()) {
      int code = kHttpRequestFailed;
      uint32_t received = 0;
      DataIO::iMemoryBuffer* buffer =
          DownloadFile(base, target, &code, &received, forced, maxLength);
      if (buffer != nullptr) {
        *status = kRequestDone;
        *hash = received;
        return buffer;
      }
      if (code != kHttpRequestAuthNeeded) break;
      // The prompt may take long; the repository lock is not held meanwhile.
      repositoryLock_.Unlock();
      const bool answered = PromptForCredentials();
      repositoryLock_.Lock();
      if (!answered) break;
    }
    if (Halted()) {
      *status = kRequestNotHandled;
      return nullptr;
    }
    // The index outlives this call, so the next request starts where this one left off and a
    // repository that just failed is not tried first. The emptiness test guards the modulo against
    // a list cleared during the prompt.
    if (!repositories_.empty()) current_ = (current_ + 1) % repositories_.size();
  }
  *status = kRequestFailed;
  return nullptr;
}

HttpHandler* HttpThread::GetHandler(const WideString& base) {
  if (!IsHttpUrl(base)) return nullptr;
  if (handler_ == nullptr) handler_ = CreateHttpHandler(kHttpUserAgent, logger_);
  return handler_;
}

DataIO::iMemoryBuffer* HttpThread::DownloadFile(const WideString& base, const WideString& path,
                                                int* code, uint32_t* hash, bool forced,
                                                int64_t maxLength) {
  *code = kHttpRequestFailed;
  HttpHandler* handler = GetHandler(base);
  if (handler == nullptr) return nullptr;
  HttpConnection* connection = handler->GetConnection(base);
  if (connection == nullptr) return nullptr;
  {
    GenThread::AutoMutex lock(&credentialsLock_);
    // A player's empty answer arrives as empty texts, not as none: it must
    // not replace credentials that work.
    if (userName_.Length() > 0 && password_.Length() > 0) {
      connection->SetUserName(userName_);
      connection->SetPassword(password_);
    }
  }
  HttpResponse* response = connection->OpenRequest(base, path, code, this);
  latency_.store(connection->AverageLatency());
  // The code set by OpenRequest reaches the caller unchanged here; kHttpRequestAuthNeeded is what
  // makes RetrieveWithRetries prompt and try again.
  if (response == nullptr) return nullptr;

  uint32_t length = 0;
  if (!response->IsOK() || !response->GetContentLength(&length)) {
    delete response;
    *code = kHttpRequestFailed;
    return nullptr;
  }
  if (maxLength >= 0 && int64_t(length) > maxLength) {
    Log(logger_, 1, "Announced length [%u] of file [%ls] exceeds the expected [%I64d] bytes.",
        length, path, maxLength);
    delete response;
    *code = kHttpRequestFailed;
    return nullptr;
  }
  if (forced) {
    limiter_->ForceReserve(length);
  } else if (!limiter_->ReserveUnlessAborted(length, this)) {
    delete response;
    *code = kHttpRequestFailed;
    return nullptr;
  }

  // From here on `length` bytes are charged to the limiter, and each failure path must release
  // exactly that amount. On success the charge stays with the returned buffer, and whoever frees
  // the buffer releases it, as RetrieveMetadata does for an older copy.
  response->SetProgress(this);
  // Every byte is received into it, or it is thrown away.
  auto* buffer =
      new DataIO::DataMemoryBuffer(int64_t(length), DataIO::DataMemoryBuffer::Unfilled());
  if (buffer->GetData() == nullptr) {
    // A body larger than this process can hold fails like any other bad
    // answer instead of ending the program.
    Log(logger_, 1, "Unable to allocate [%u] bytes for file [%ls].", length, path);
    delete buffer;
    delete response;
    limiter_->Release(length);
    *code = kHttpRequestFailed;
    return nullptr;
  }
  uint64_t done = 0;
  bool ok = true;
  while (done < length && !Halted()) {
    // Goes in as the room left and comes back as the bytes read, so a body may arrive in several
    // pieces.
    int64_t count = int64_t(length - done);
    if (!response->Read(buffer->GetData() + done, &count) || count <= 0) {
      // The caller's message names the file; only here is it known why.
      if (!Halted()) {
        Log(logger_, 1, "Body of file [%ls] ended after [%I64u] of its announced [%u] bytes.", path,
            done, length);
      }
      ok = false;
      break;
    }
    done += uint64_t(count);
  }
  if (!ok || Halted() || done != length) {
    delete buffer;
    delete response;
    limiter_->Release(length);
    *code = kHttpRequestFailed;
    return nullptr;
  }
  // One hash over the whole body: the value the manifest gives, however the
  // reads were split, and lookup3's value of nothing for an empty body.
  *hash = Lookup3Hash(buffer->GetData(), length, 0);
  // Only complete bodies are counted, time and bytes together, so GetSpeed compares matching
  // totals.
  transferTime_.fetch_add(response->Elapsed());
  bytesReceived_.fetch_add(length);
  *code = kHttpRequestOk;
  delete response;
  return buffer;
}

bool HttpThread::PromptForCredentials() {
  GenThread::AutoMutex lock(&credentialsLock_);
  if (Halted()) return false;
  // Marked before the report, so that an answer given during it counts.
  waitingForCredentials_ = true;
  {
    // Taken while the credentials lock is held; code that needs both locks must keep this order,
    // or two threads could block each other.
    GenThread::AutoMutex status(&statusLock_);
    if (sink_ != nullptr) {
      PatchStatus report;
      report.credentialsNeeded = true;
      sink_->updateStatus(report, PatchClient::kFieldCredentialsNeeded);
    }
  }
  bool answered = !waitingForCredentials_;
  // Abort signals this condition without clearing the flag, so waking with the flag still set
  // counts as no answer.
  if (!answered && !Halted()) answered = credentialsCondition_.Wait() && !waitingForCredentials_;
  waitingForCredentials_ = false;
  return answered && !Halted();
}

}  // namespace ResourceSystem
