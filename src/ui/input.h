// The input decoder: terminal input bytes to messages.
//
// It reads legacy keys (CR is "enter", 0x7f "backspace", 0x08 "ctrl+h", control bytes as ctrl
// keys, xterm modifier forms, ESC-prefixed Alt keys), the progressive keyboard protocol (CSI u with
// shifted and base keys, modifiers, press, repeat and release events and the text a key types;
// bare modifier keys), SGR mouse reports (and the older X10 form), bracketed paste as one
// message, focus in and out, and it hands every other control sequence (replies to terminal
// queries among them) over as a SequenceMsg, never as keys.
//
// A sequence cut between two reads is kept until the rest arrives. ESC on its own is ambiguous (the
// Escape key, or the start of a sequence still on its way); the caller waits a short time-out
// after input that leaves the decoder Waiting and then calls Flush, which decodes what is held as
// it stands: a lone ESC becomes "esc".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/msg.h"

namespace lumect::ui {

class Decoder {
 public:
  // Decodes bytes after whatever was held, appending messages to out.
  void Feed(std::string_view bytes, std::vector<Msg>& out);
  // Decodes the held bytes as they stand (after the time-out). A paste in progress is kept.
  void Flush(std::vector<Msg>& out);
  // Bytes are held that a time-out would resolve (a paste in progress never times out).
  bool Waiting() const { return !buf_.empty() && !inPaste_; }

 private:
  // Decodes one event at the start of s; returns the bytes used, 0 when s is the start of a
  // sequence whose rest has not arrived (never 0 when final).
  size_t parseOne(std::string_view s, bool final, std::vector<Msg>& out);
  size_t parsePaste(std::string_view s, std::vector<Msg>& out);
  size_t parseEscape(std::string_view s, bool final, std::vector<Msg>& out);
  size_t parseCsi(std::string_view s, bool final, std::vector<Msg>& out);
  size_t parseSs3(std::string_view s, bool final, std::vector<Msg>& out);
  size_t parseString(std::string_view s, bool final, std::vector<Msg>& out);

  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace lumect::ui
