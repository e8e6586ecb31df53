// What the fuzz targets need of the operating system beyond the patch
// client's own layer: scripted peers on 127.0.0.1, a scratch game folder
// and a way in and out of it. Test tooling only; every
// function is for the one fuzzing thread.
#ifndef TRELVAN_TESTS_FUZZ_OS_FUZZ_OS_H_
#define TRELVAN_TESTS_FUZZ_OS_FUZZ_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_os {

// The process's one peer, started on first use: it answers every
// connection with the current script, ends its side and reads what the
// client sends until it closes, so no reset cuts the answer short. Linking
// it also limits name lookups to numeric addresses, so a hostile Location
// cannot start a DNS lookup.
class ScriptedPeer {
 public:
  static ScriptedPeer& Instance();
  virtual ~ScriptedPeer() = default;
  virtual uint16_t port() const = 0;
  virtual void SetScript(const uint8_t* data, size_t size) = 0;
};

// One listening socket on 127.0.0.1 for the process, made on first use;
// its port in *port. -1 when none could be made.
int LoopbackListener(uint16_t* port);

// Takes a connection waiting at the listener; -1 when none.
int AcceptPeer(int listener);

// Sends all of the bytes (as far as the peer takes them), then ends the
// sending side.
void SendAndEnd(int peer, const uint8_t* data, size_t size);

void ClosePeer(int peer);

// A folder of our own made once (in /dev/shm where it can be), with the
// given subfolders ("a/b" makes both); empty when none could be made.
std::string ScratchFolder(const char* const* subfolders, size_t count);

// Makes one folder; true when it exists afterwards.
bool MakeFolder(const std::string& path);

// Removes a file; nothing when it is not there.
void RemoveFile(const char* path);

// Enters a folder for its lifetime and goes back to the one it left.
class InFolder {
 public:
  explicit InFolder(const char* path);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

}  // namespace fuzz_os

#endif  // TRELVAN_TESTS_FUZZ_OS_FUZZ_OS_H_
