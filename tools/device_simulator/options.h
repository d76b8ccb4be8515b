// Command line of the device simulator: which link it serves, where it records requests and how it
// answers each connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace device_simulator {

// The reply envelopes the simulator can send.
enum class ReplyKind {
  Success,     // Usb(ProvisionNetwork(..)): 2D 02 05 00
  Error,       // Error with the configured text
  Unknown,     // the empty envelope
  Token,       // Priority(GetToken(Token { token: <the configured text> }))
  Unexpected,  // Usb(Unknown): 2D 00
};

// What the simulator does with one accepted connection after reading its request.
struct Behaviour {
  enum class Kind {
    Reply,    // one framed reply in one write
    Split,    // one framed reply written in `pieces` parts, `delay` apart
    Two,      // two framed replies, `reply` then `second`, in one write
    Close,    // close without replying
    Silent,   // keep the connection open, send nothing, until the peer closes it
    Endless,  // a header declaring 2^64 - 1 content bytes, then bytes until the peer goes away
    Refuse,   // never listen: every connection attempt is refused
  };
  Kind kind = Kind::Reply;
  ReplyKind reply = ReplyKind::Success;
  ReplyKind second = ReplyKind::Success;
  unsigned pieces = 1;
  std::chrono::milliseconds delay{0};

  friend bool operator==(const Behaviour&, const Behaviour&) = default;
};

struct Options {
  std::string interface;
  std::optional<std::string> record_path;
  std::string error_text = "device not ready";
  // Runs of connections with their own behaviour, in order: {count, behaviour}.
  std::vector<std::pair<unsigned, Behaviour>> first;
  // The behaviour of every connection after those runs.
  Behaviour behaviour;

  // The behaviour for connection `number` (the first accepted connection is 1).
  const Behaviour& behaviour_for(unsigned number) const;
  // True when no connection is ever accepted.
  bool refuses() const { return behaviour.kind == Behaviour::Kind::Refuse; }
};

extern const std::string_view kUsage;

support::Result<Behaviour> parse_behaviour(std::string_view text);
// `args` without the program name. An empty result value with no error means "print the usage".
support::Result<std::optional<Options>> parse_options(const std::vector<std::string>& args);

}  // namespace device_simulator
