// The class library's exception base and the two adapters that carry the
// plug-in's own exceptions and standard exceptions as class-library
// exception pointers. Thrown as heap pointers; whoever catches one calls
// Delete. An object is used by one thread at a time.
#ifndef SARNIC_AFX_EXCEPTION_H_
#define SARNIC_AFX_EXCEPTION_H_

#include <exception>
#include <memory>
#include <string>

#include "plugin/exception.h"

class CException {
 public:
  CException(const CException&) = delete;
  CException& operator=(const CException&) = delete;
  virtual ~CException();

  // Copies at most `size` - 1 bytes of the message and a NUL into `buffer`;
  // sets *help_context to 0 when given. Returns false when there is no text.
  virtual bool GetErrorMessage(char* buffer, unsigned size, unsigned* help_context = nullptr) const;
  void Delete() { delete this; }

 protected:
  CException() = default;
  // Shared by the subclasses: the copy rule above applied to `text`.
  static bool CopyMessage(const std::string& text, char* buffer, unsigned size,
                          unsigned* help_context);
};

namespace Varnock {
namespace MFC {

class CWrappedException : public CException {
 public:
  // Carries a clone of `carried`.
  explicit CWrappedException(const Varnock::Exception& carried);
  bool GetErrorMessage(char* buffer, unsigned size,
                       unsigned* help_context = nullptr) const override;
  const Varnock::Exception& Carried() const { return *carried_; }

 private:
  std::unique_ptr<Varnock::Exception> carried_;
};

class CStdException : public CException {
 public:
  // `carried` must hold the standard exception whose text is `what`.
  CStdException(std::exception_ptr carried, std::string what);
  bool GetErrorMessage(char* buffer, unsigned size,
                       unsigned* help_context = nullptr) const override;
  // Throws the carried exception again.
  [[noreturn]] void Rethrow() const;

 private:
  std::exception_ptr carried_;
  std::string what_;
};

}  // namespace MFC
}  // namespace Varnock

#endif  // SARNIC_AFX_EXCEPTION_H_
