/*
 * Works directly on the installer's linked list through the address of its head, so a change made
 * here is at once visible to the installer. Both pushes settle the text's length first and then
 * share one linking step, which reports a failed allocation through a flag: one caller turns that
 * into an exception, the other drops the text. Argument reading copies the top text before its
 * node is freed.
 */
#include "plugin/nsis_stack.h"

#include <cstring>

#include "plugin/exception.h"
#include "plugin/window_system.h"

namespace Varnock {
namespace NSIS {

NsisStack::NsisStack(StackNode** top, int string_size) : top_(top), string_size_(string_size) {}

// The installer copies a popped text with its terminator into a variable of
// string_size bytes, so a text may hold at most string_size - 1 of them.
void NsisStack::Push(const std::string& text) {
  // The sign test must come first: a negative size cast to size_t would become a huge limit. The
  // length is checked even when the stack-top argument is null.
  if (string_size_ <= 0 || text.size() > static_cast<size_t>(string_size_) - 1) {
    throw ArgumentException("value", "value is too long.");
  }
  if (top_ == nullptr) return;
  bool allocated = false;
  Link(text, &allocated);
  if (!allocated) throw OutOfMemoryError("Could not allocate space on the NSIS stack.");
}

void NsisStack::PushResult(const std::string& text) noexcept {
  if (top_ == nullptr || string_size_ <= 0) return;
  size_t limit = static_cast<size_t>(string_size_) - 1;
  bool allocated = false;
  Link(text.size() > limit ? text.substr(0, limit) : text, &allocated);
}

void NsisStack::Link(const std::string& text, bool* allocated) {
  // The zero fill supplies the terminator, since Link copies only the text's own bytes; callers
  // must have bounded the length already.
  size_t bytes = sizeof(StackNode) + static_cast<size_t>(string_size_);
  auto* node = static_cast<StackNode*>(WindowSystem::GlobalAllocZeroed(bytes));
  *allocated = node != nullptr;
  if (node == nullptr) return;
  std::memcpy(node->text, text.data(), text.size());
  node->next = *top_;
  *top_ = node;
}

bool NsisStack::Empty() const { return top_ == nullptr || *top_ == nullptr; }

void NsisStack::Pop() {
  if (Empty()) throw InvalidOperationException("stack empty");
  StackNode* node = *top_;
  *top_ = node->next;
  WindowSystem::GlobalRelease(node);
}

std::string NsisStack::Peek() const {
  if (Empty()) throw InvalidOperationException("stack empty");
  const StackNode* node = *top_;
  // The installer keeps the text terminated; never read past the node.
  size_t length = strnlen(node->text, string_size_ > 0 ? string_size_ : 0);
  return std::string(node->text, length);
}

void NsisArguments::Pop(std::string* text) {
  *text = stack_->Peek();
  stack_->Pop();
}

void NsisArguments::PopRequired(std::string* text, const std::string& parameter) {
  if (stack_->Empty()) throw NsisException(parameter + " was not specified.", 9);
  Pop(text);
}

}  // namespace NSIS
}  // namespace Varnock
