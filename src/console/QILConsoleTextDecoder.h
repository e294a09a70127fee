// Turns the bytes of successive pipe reads into text. A read ends wherever the pipe happened
// to be drained, often inside a multi-byte character; the decoder keeps such an unfinished
// character and puts it in front of the next read, so that every character is handed on whole.
#pragma once

#include <optional>
#include <string>

#include "base/QILTypes.h"

class QILConsoleTextDecoder {
 public:
  // The text of one read: every complete character of the bytes carried over from the last
  // read followed by these bytes. An unfinished character at the end is kept for the next
  // read (so the text may be empty). None when the bytes are not UTF-8: such a read is not
  // text and is dropped whole, keeping only an unfinished character at its end.
  std::optional<std::string> decode(QILByteView bytes);
  // The same for bytes the caller gives away: text made of them alone reuses their storage.
  std::optional<std::string> decode(std::string bytes);

  // Bytes kept from earlier reads (at most three: the start of one character).
  std::size_t carriedBytes() const { return carry_.size(); }
  void reset() { carry_.clear(); }

 private:
  std::string carry_;
};
