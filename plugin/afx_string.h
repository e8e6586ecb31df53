// The class library's string: narrow text in the installer's code page.
// A value type; use one from one thread at a time.
#ifndef SARNIC_AFX_STRING_H_
#define SARNIC_AFX_STRING_H_

#include <string>

// Texts never cross a module boundary as this type, so the standard string
// serves; the name keeps the class library's vocabulary.
using CString = std::string;

#endif  // SARNIC_AFX_STRING_H_
