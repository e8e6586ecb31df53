/*
 * Turns a server's authentication challenge into the text of an Authorization header.
 * ParseChallenges splits a header value into Challenge records, UsableScheme tells which can be
 * answered, TakeDigest copies a Digest challenge into a DigestState, and DigestAuthorization
 * builds an answer from it. TakeDigest has to run first, since realm, nonce and algorithm come
 * from that state. The state's nonce count carries over between requests, so two answers must not
 * be built from one state at the same time.
 */
#include "platform/posix/http_auth.h"

#include <errno.h>
#include <sys/random.h>

#include <tomcrypt.h>

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/http.h"
#include "platform/posix/http_text.h"

namespace platform {
namespace {

// Gives 32 lower-case digits; the case matters because DigestAuthorization hashes ha1 and ha2
// again in this text form.
std::string Md5Hex(const std::string& in) {
  hash_state md;
  unsigned char digest[16];
  md5_init(&md);
  md5_process(&md, reinterpret_cast<const unsigned char*>(in.data()),
              static_cast<unsigned long>(in.size()));
  md5_done(&md, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The result has two characters per byte, and requests above 32 bytes are cut to 32: RandomHex(8)
// gives 16 characters.
std::string RandomHex(size_t bytes) {
  unsigned char buf[32];
  bytes = std::min(bytes, sizeof buf);
  size_t got = 0;
  while (got < bytes) {
    ssize_t r = getrandom(buf + got, bytes - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Only the client nonce depends on this; the clock will do.
      uint64_t t = uint64_t(MonotonicMilliseconds()) ^ uint64_t(reinterpret_cast<uintptr_t>(buf));
      // Fills only what getrandom left open; byte 3 takes bits 24 to 31 of t, and from byte 8 on
      // the pattern repeats.
      for (; got < bytes; ++got) buf[got] = uint8_t(t >> ((got % 8) * 8));
      break;
    }
    got += size_t(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    out.push_back(kHex[buf[i] >> 4]);
    out.push_back(kHex[buf[i] & 15]);
  }
  return out;
}

}  // namespace

// The first match wins when a name occurs twice. Callers can't tell an absent parameter from an
// empty one.
std::string Challenge::Param(std::string_view name) const {
  for (const auto& p : params)
    if (EqualNoCase(p.first, name)) return p.second;
  return std::string();
}

// Commas separate both challenges and parameters, so the character after a token decides: with "="
// it is a parameter, otherwise a new scheme. Thus Digest realm="a", qop=auth, Basic realm="b"
// yields two challenges, the first with two parameters.
void ParseChallenges(std::string_view v, std::vector<Challenge>* out) {
  size_t i = 0;
  const size_t n = v.size();
  auto skipSpace = [&] {
    while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  while (i < n) {
    while (i < n && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    if (i >= n) break;
    size_t start = i;
    while (i < n && v[i] != ' ' && v[i] != '\t' && v[i] != ',' && v[i] != '=') ++i;
    std::string token(v.substr(start, i - start));
    skipSpace();
    if (i < n && v[i] == '=') {
      ++i;
      skipSpace();
      std::string value;
      if (i < n && v[i] == '"') {
        ++i;
        while (i < n && v[i] != '"') {
          // The escaped character is taken literally, so \" does not end the value.
          if (v[i] == '\\' && i + 1 < n) ++i;
          value.push_back(v[i++]);
        }
        // Steps over the closing quote; an unterminated value simply runs to the end of the input.
        if (i < n) ++i;
      } else {
        while (i < n && v[i] != ',' && v[i] != ' ' && v[i] != '\t') value.push_back(v[i++]);
      }
      // A parameter belongs to the last challenge in out; while out is empty it is dropped.
      if (!out->empty()) out->back().params.emplace_back(token, value);
    } else if (!token.empty()) {
      Challenge c;
      for (char ch : token) c.scheme.push_back(Lower(ch));
      out->push_back(std::move(c));
    }
  }
}

bool IsMd5Digest(const Challenge& c) {
  if (c.scheme != "digest") return false;
  std::string alg = c.Param("algorithm");
  return alg.empty() || EqualNoCase(alg, "MD5") || EqualNoCase(alg, "MD5-sess");
}

// The scheme bit this layer can answer, or 0.
uint32_t UsableScheme(const Challenge& c) {
  if (c.scheme == "basic") return kHttpAuthBasic;
  if (IsMd5Digest(c)) return kHttpAuthDigest;
  return 0;  // NTLM, Negotiate and Passport are not offered here
}

void TakeDigest(const Challenge& c, DigestState* d) {
  d->valid = true;
  d->realm = c.Param("realm");
  std::string nonce = c.Param("nonce");
  // Must compare before the nonce is overwritten. If the server repeats its nonce, the count goes
  // on, say from 3 to 4, instead of restarting.
  if (nonce != d->nonce) d->count = 0;
  d->nonce = nonce;
  d->opaque = c.Param("opaque");
  d->algorithm = c.Param("algorithm");
  d->qopAuth = false;
  std::string qop = c.Param("qop");
  size_t pos = 0;
  // Splits a list such as "auth, auth-int" and accepts only a whole item equal to "auth".
  while (pos <= qop.size()) {
    size_t end = qop.find(',', pos);
    if (end == std::string::npos) end = qop.size();
    std::string item = qop.substr(pos, end - pos);
    // For a blank item the search gives npos, which clears the string; the next line then computes
    // npos + 1 = 0 and erases nothing more.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (EqualNoCase(item, "auth")) d->qopAuth = true;
    pos = end + 1;
  }
}

std::string DigestAuthorization(DigestState* d, const std::string& user,
                                const std::string& password, const std::string& method,
                                const std::string& uri) {
  std::string cnonce = RandomHex(8);
  char nc[9];
  // Counts before printing, so the first use of a nonce is sent as 00000001; eight digits and the
  // terminator fill nc.
  std::snprintf(nc, sizeof nc, "%08x", ++d->count);
  std::string ha1 = Md5Hex(user + ":" + d->realm + ":" + password);
  if (EqualNoCase(d->algorithm, "MD5-sess")) ha1 = Md5Hex(ha1 + ":" + d->nonce + ":" + cnonce);
  std::string ha2 = Md5Hex(method + ":" + uri);
  // The nc and cnonce hashed here must be the very strings put in the header below, or the server
  // computes another response.
  std::string response =
      d->qopAuth ? Md5Hex(ha1 + ":" + d->nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                 : Md5Hex(ha1 + ":" + d->nonce + ":" + ha2);
  std::string h = "Digest username=" + Quote(user) + ", realm=" + Quote(d->realm) +
                  ", nonce=" + Quote(d->nonce) + ", uri=" + Quote(uri) + ", response=\"" +
                  response + "\"";
  if (!d->algorithm.empty()) h += ", algorithm=" + d->algorithm;
  if (d->qopAuth) h += std::string(", qop=auth, nc=") + nc + ", cnonce=\"" + cnonce + "\"";
  if (!d->opaque.empty()) h += ", opaque=" + Quote(d->opaque);
  return h;
}

// Three bytes become four characters and a short tail is padded: "Man" gives TWFu, "Ma" gives TWE=
// and "M" gives TQ==.
std::string Base64(const std::string& in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes above 0x7F from being sign-extended into the other bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out.push_back(kTable[v >> 18]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(kTable[(v >> 6) & 63]);
    out.push_back(kTable[v & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kTable[v >> 18]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace platform
