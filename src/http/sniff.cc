/*
 * Guesses a MIME type from the leading bytes of a body. DetectContentType cuts the input to 512
 * bytes and tries fixed signatures in a set order: HTML tag openers after optional whitespace,
 * then XML, documents, byte order marks, images, audio, video, fonts and archives. It uses the
 * helpers htmlSig, masked, exact and mp4 for these checks. The first match wins, so where two
 * signatures could both fit, the earlier check decides. When nothing matches, a scan for control
 * bytes chooses between binary data and plain text.
 */
#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace kelbrin::http {
namespace {

// The bytes skipped before an HTML or XML signature: tab, line feed, form feed, carriage return
// and space.
bool isWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A tag signature only counts when the byte right after it is a space or '>', so "<pre>" does not
// match "<P".
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }

std::string_view skipWS(std::string_view d) {
  while (!d.empty() && isWS(static_cast<unsigned char>(d.front()))) d.remove_prefix(1);
  return d;
}

// ASCII-only uppercasing; bytes outside a-z, including UTF-8 bytes, pass through unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML tag opener, case-insensitive, followed by a blank or ">".
bool htmlSig(std::string_view d, std::string_view sig) {
  d = skipWS(d);
  // One extra byte is needed for the terminator, so the two-byte input "<p" fails against "<P"
  // even though the prefix matches.
  if (d.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    // Only letters of the signature are compared case-insensitively; punctuation such as "<!--"
    // must match exactly.
    char b = sig[i] >= 'A' && sig[i] <= 'Z' ? upper(d[i]) : d[i];
    if (b != sig[i]) return false;
  }
  return isTT(static_cast<unsigned char>(d[sig.size()]));
}

// Each data byte is ANDed with its mask byte before comparison, so a zero mask byte accepts any
// value at that position.
bool masked(std::string_view d, std::string_view pat, std::string_view mask, bool skip_ws) {
  if (skip_ws) d = skipWS(d);
  // The data must be at least as long as the pattern even where trailing mask bytes are zero, so a
  // two-byte "\xFE\xFF" alone does not match the four-byte pattern.
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((d[i] & mask[i]) != pat[i]) return false;
  }
  return true;
}

// A shorter input yields a shorter substring, which never equals sig, so empty data matches no
// nonempty signature.
bool exact(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// Reads the first box size as a big-endian 32-bit number, requires it to fit in the data and be a
// multiple of 4, then scans 4-byte brand fields for a prefix "mp4". Example: size bytes 00 00 00
// 18 give box 24; bytes 4-7 are "ftyp"; at offset 8 "mp42" starts with "mp4", so it matches.
bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // A zero size passes these checks, but the loop then never runs and the result is false.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Control bytes other than tab, line feed, form feed, carriage return and escape; a single one of
// them marks the data as binary.
bool binary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

using namespace std::string_view_literals;

}  // namespace

std::string DetectContentType(std::string_view data) {
  // substr clamps to the data size, so shorter input is used whole and bytes past 512 never affect
  // the result.
  std::string_view d = data.substr(0, 512);
  static constexpr std::array<std::string_view, 17> kHTML = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  // HTML is tried before everything else and may follow leading whitespace.
  for (auto sig : kHTML) {
    if (htmlSig(d, sig)) return "text/html; charset=utf-8";
  }
  // An all-0xFF mask makes this an exact prefix match, but with leading whitespace skipped, which
  // exact does not do.
  if (masked(d, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (exact(d, "%PDF-")) return "application/pdf";
  if (exact(d, "%!PS-Adobe-")) return "application/postscript";
  // The sv suffix keeps embedded zero bytes; a plain literal converted to string_view ends at the
  // first zero, and an empty pattern would match any input.
  if (masked(d, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false)) {
    return "text/plain; charset=utf-16be";
  }
  if (masked(d, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false)) {
    return "text/plain; charset=utf-16le";
  }
  if (masked(d, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false)) {
    return "text/plain; charset=utf-8";
  }
  if (exact(d, "\x00\x00\x01\x00"sv) || exact(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (exact(d, "BM")) return "image/bmp";
  if (exact(d, "GIF87a") || exact(d, "GIF89a")) return "image/gif";
  // The four bytes after "RIFF" are masked out; the later RIFF checks tell the other forms apart
  // by the bytes that follow them.
  if (masked(d, "RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false)) {
    return "image/webp";
  }
  if (exact(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (exact(d, "\xFF\xD8\xFF")) return "image/jpeg";
  if (masked(d, "FORM\x00\x00\x00\x00\x41IFF"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false)) {
    return "audio/aiff";
  }
  if (exact(d, "ID3")) return "audio/mpeg";
  if (exact(d, "OggS\x00"sv)) return "application/ogg";
  if (exact(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked(d, "RIFF\x00\x00\x00\x00\x41VI "sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false)) {
    return "video/avi";
  }
  if (masked(d, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
             false)) {
    return "audio/wave";
  }
  if (mp4(d)) return "video/mp4";
  if (exact(d, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (exact(d, "OTTO")) return "font/otf";
  if (exact(d, "ttcf")) return "font/collection";
  if (exact(d, "wOFF")) return "font/woff";
  if (exact(d, "wOF2")) return "font/woff2";
  if (exact(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (exact(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (exact(d, "PK\x03\x04")) return "application/zip";
  if (exact(d, "Rar!\x1A\x07\x00"sv) || exact(d, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  if (exact(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  // Reached only when no signature matched. Example: "\x01\x02binary" has 0x01 in the binary set
  // and gives application/octet-stream.
  for (unsigned char c : d) {
    if (binary(c)) return "application/octet-stream";
  }
  // Empty input ends here too, since no signature and no byte matched.
  return "text/plain; charset=utf-8";
}

}  // namespace kelbrin::http
