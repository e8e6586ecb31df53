// The installer's string stack and variable block as the installer hands
// them to a plug-in, and the argument reader over the stack. Used only by
// the thread that the installer called the plug-in on.
#ifndef SARNIC_NSIS_STACK_H_
#define SARNIC_NSIS_STACK_H_

#include <string>

namespace Varnock {
namespace NSIS {

// One node as the installer lays it out: the next pointer, then the text
// (on 32-bit Windows at offsets 0 and 4). A node is string_size + the
// header's size bytes, zero-filled, from the installer's allocator.
struct StackNode {
  StackNode* next;
  char text[1];
};

struct NsisVariables {
  char* variables;
  int string_size;
};

class NsisStack {
 public:
  // `top` is the installer's stack-top argument and may be null.
  NsisStack(StackNode** top, int string_size);
  NsisStack(const NsisStack&) = delete;
  NsisStack& operator=(const NsisStack&) = delete;

  // Links a node holding `text` on top. Throws ArgumentException ("value")
  // when the text and its terminator do not fit in string_size bytes, and
  // OutOfMemoryError when no node can be allocated; does nothing when the
  // stack-top argument is null.
  void Push(const std::string& text);
  // A push that never fails: the text is cut to fit, and left out when no
  // node can be allocated.
  void PushResult(const std::string& text) noexcept;
  // Unlinks and frees the top node; InvalidOperationException when empty.
  void Pop();
  // The top node's text; InvalidOperationException when empty.
  std::string Peek() const;
  bool Empty() const;

 private:
  void Link(const std::string& text, bool* allocated);

  StackNode** top_;
  int string_size_;
};

class NsisArguments {
 public:
  explicit NsisArguments(NsisStack* stack) : stack_(stack) {}
  // Peeks and pops; InvalidOperationException when empty.
  void Pop(std::string* text);
  // Pops into *text; NsisException "<parameter> was not specified." with
  // code 9 when the stack holds no node.
  void PopRequired(std::string* text, const std::string& parameter);

 private:
  NsisStack* stack_;
};

}  // namespace NSIS
}  // namespace Varnock

#endif  // SARNIC_NSIS_STACK_H_
