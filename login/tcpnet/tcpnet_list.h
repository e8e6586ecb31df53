// The locked list of connections, hosts and queued messages, oldest first.
// A link holds a counted handle of its element; connections and hosts embed
// their own links, whose handle is their reference to themselves, so linking
// and unlinking never change a count. Every operation takes the list's lock.
#ifndef TRELVAN_LOGIN_TCPNET_TCPNET_LIST_H_
#define TRELVAN_LOGIN_TCPNET_TCPNET_LIST_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "login/tcpnet/tcpnet_object.h"

template <typename T>
struct TCPNETLink {
  TCPNETHandle<T> item;
  TCPNETLink* newer = nullptr;
  TCPNETLink* older = nullptr;
  bool linked = false;
};

template <typename T>
class TCPNETLinkedList : public TCPNETObject {
 public:
  TCPNETLinkedList() = default;

  // Links at the newest end; nothing when the link is already in a list.
  void LinkNewest(TCPNETLink<T>* link) {
    TCPNETLock lock(this);
    if (link->linked) return;
    link->older = last_;
    link->newer = nullptr;
    if (last_ != nullptr)
      last_->newer = link;
    else
      first_ = link;
    last_ = link;
    link->linked = true;
    count_.store(count_.load() + 1);
  }

  // False when the link was in no list.
  bool Unlink(TCPNETLink<T>* link) {
    TCPNETLock lock(this);
    if (!link->linked) return false;
    if (link->older != nullptr)
      link->older->newer = link->newer;
    else
      first_ = link->newer;
    if (link->newer != nullptr)
      link->newer->older = link->older;
    else
      last_ = link->older;
    link->newer = link->older = nullptr;
    link->linked = false;
    count_.store(count_.load() - 1);
    return true;
  }

  // The oldest link, or null. Stable only while the caller holds the lock.
  TCPNETLink<T>* Oldest() {
    TCPNETLock lock(this);
    return first_;
  }

  int32_t Count() { return count_.load(); }

  // Handles of every element, oldest first, so that a walk survives
  // elements that leave the list (or close others) meanwhile.
  std::vector<TCPNETHandle<T>> Snapshot() {
    TCPNETLock lock(this);
    std::vector<TCPNETHandle<T>> all;
    all.reserve(static_cast<size_t>(count_.load()));
    for (TCPNETLink<T>* l = first_; l != nullptr; l = l->newer) all.push_back(l->item);
    return all;
  }

 private:
  TCPNETLink<T>* first_ = nullptr;
  TCPNETLink<T>* last_ = nullptr;
  std::atomic<int32_t> count_{0};
};

#endif  // TRELVAN_LOGIN_TCPNET_TCPNET_LIST_H_
