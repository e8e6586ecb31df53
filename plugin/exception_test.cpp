/*
 * Checks that exceptions keep their class, inner exception, message and error code when cloned,
 * copied and raised, and that the adapters for the class library report and own them correctly.
 * CaughtAs turns a raised copy into a string, so a test can compare dynamic classes as text. The
 * system-error tests run on the fake window system, whose last error they set before making the
 * exception.
 */
#include "plugin/exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "plugin/afx_exception.h"
#include "plugin/fake/fake_windows.h"
#include "plugin/window_system.h"

namespace {

using Varnock::Exception;

// What a raised copy is caught as, by the most derived handler that fits.
std::string CaughtAs(const Exception& e) {
  // Derived handlers must come before their bases: with Win32Exception first, a WinUIException
  // would be reported as its base, and Exception would catch them all.
  try {
    e.Raise();
  } catch (const Varnock::Win32::UI::WinUIException&) {
    return "WinUIException";
  } catch (const Varnock::Win32::Win32Exception&) {
    return "Win32Exception";
  } catch (const Varnock::NSIS::NsisException& n) {
    return "NsisException " + std::to_string(n.Code());
  } catch (const Varnock::ArgumentException& a) {
    return "ArgumentException " + a.Parameter();
  } catch (const Varnock::InvalidOperationException&) {
    return "InvalidOperationException";
  } catch (const Varnock::OutOfMemoryError&) {
    return "OutOfMemoryError";
  } catch (const Exception&) {
    return "Exception";
  }
  return "nothing";
}

TEST(ExceptionTest, CloneAndRaiseKeepTheDynamicClass) {
  WindowSystem::SetLastError(0);
  struct Case {
    std::function<Exception*()> make;
    std::string caught;
  } cases[] = {
      {[] { return new Exception("m"); }, "Exception"},
      {[] { return new Varnock::ArgumentException("value", "m"); }, "ArgumentException value"},
      {[] { return new Varnock::InvalidOperationException("m"); }, "InvalidOperationException"},
      {[] { return new Varnock::OutOfMemoryError("m"); }, "OutOfMemoryError"},
      {[] { return new Varnock::NSIS::NsisException("User Canceled", 10); }, "NsisException 10"},
      {[] { return new Varnock::Win32::Win32Exception("m"); }, "Win32Exception"},
      {[] { return new Varnock::Win32::UI::WinUIException("m"); }, "WinUIException"},
  };
  for (const Case& c : cases) {
    // The original is raised after its clone, which also shows that cloning left it unchanged.
    std::unique_ptr<Exception> original(c.make());
    std::unique_ptr<Exception> clone(original->Clone());
    EXPECT_EQ(clone->Message(), original->Message());
    EXPECT_EQ(CaughtAs(*clone), c.caught);
    EXPECT_EQ(CaughtAs(*original), c.caught);
  }
}

// The inner exception leaves its scope, and both `outer` and `clone` are deleted, before `copy` is
// read. A pointer shared at any of these steps would dangle here, so the test passes only if each
// copy owns its own inner exception.
TEST(ExceptionTest, InnerExceptionIsClonedWithItsOwner) {
  std::unique_ptr<Exception> outer;
  {
    Varnock::NSIS::NsisException inner("inner", 4);
    outer.reset(new Exception("outer", inner));
  }
  std::unique_ptr<Exception> clone(outer->Clone());
  Exception copy = *clone;
  outer.reset();
  clone.reset();
  ASSERT_NE(copy.Inner(), nullptr);
  EXPECT_EQ(copy.Inner()->Message(), "inner");
  EXPECT_EQ(CaughtAs(*copy.Inner()), "NsisException 4");
}

TEST(ExceptionTest, SystemTextFollowsTheMessageWhenThereIsOne) {
  FakeWindows::Reset();
  WindowSystem::SetLastError(5);
  Varnock::Win32::UI::WinUIException with_text("Failed to register windows hook.");
  EXPECT_EQ(with_text.Message(), "Failed to register windows hook.\nAccess is denied.");

  // The fake knows no text for this code, so the message must stay without a line break at its
  // end.
  WindowSystem::SetLastError(12345);
  Varnock::Win32::UI::WinUIException bare("Failed to register windows hook.");
  EXPECT_EQ(bare.Message(), "Failed to register windows hook.");
}

TEST(ExceptionTest, ErrorCodeIsTakenBeforeTheTextIsLookedUp) {
  // Looking the text up leaves a different last error behind.
  FakeWindows::Reset();
  WindowSystem::SetLastError(5);
  Varnock::Win32::Win32Exception e("Failed to open a thread.");
  // The fake's text lookup sets the last error to 0x7F, so a 5 here shows that the code was read
  // first.
  EXPECT_EQ(e.ErrorCode(), 5u);
  std::unique_ptr<Exception> clone(e.Clone());
  EXPECT_EQ(static_cast<Varnock::Win32::Win32Exception&>(*clone).ErrorCode(), 5u);
}

// The size includes the terminating null: 4 leaves room for "Use", and 1 for the terminator alone,
// which still counts as success.
TEST(ClassExceptionTest, AdaptersCopyAtMostTheBufferLessOne) {
  Varnock::MFC::CWrappedException wrapped(Varnock::NSIS::NsisException("User Canceled", 10));
  std::runtime_error standard("invalid string position");
  Varnock::MFC::CStdException carried(std::make_exception_ptr(standard), standard.what());
  struct Case {
    const CException* exception;
    unsigned size;
    std::string expected;
  } cases[] = {
      {&wrapped, 4, "Use"},
      {&wrapped, 64, "User Canceled"},
      {&wrapped, 1, ""},
      {&carried, 4, "inv"},
      {&carried, 100, "invalid string position"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    // The fill makes a stray write visible: buffer[c.size] must still be 'Z' afterwards. Sizes
    // must therefore stay below 128.
    std::memset(buffer, 'Z', sizeof(buffer));
    // A value other than 0 shows that the call really writes the help context.
    unsigned help = 77;
    EXPECT_TRUE(c.exception->GetErrorMessage(buffer, c.size, &help));
    EXPECT_EQ(std::string(buffer), c.expected);
    EXPECT_EQ(help, 0u);
    EXPECT_EQ(buffer[c.size], 'Z') << "wrote past the buffer";
  }
}

// The buffer starts with other text, so the check shows that it is terminated even when the call
// returns false.
TEST(ClassExceptionTest, EmptyTextReportsFalse) {
  Varnock::MFC::CWrappedException wrapped(Exception(""));
  char buffer[8] = "xxxxxxx";
  EXPECT_FALSE(wrapped.GetErrorMessage(buffer, sizeof(buffer)));
  EXPECT_EQ(buffer[0], '\0');
}

TEST(ClassExceptionTest, WrappedExceptionOwnsAClone) {
  // The ArgumentException is a temporary that ends with this statement, so Carried can only work
  // on a copy.
  auto* wrapped = new Varnock::MFC::CWrappedException(Varnock::ArgumentException("value", "v"));
  EXPECT_EQ(CaughtAs(wrapped->Carried()), "ArgumentException value");
  wrapped->Delete();  // the sanitizer build checks that the clone goes with it
}

}  // namespace
