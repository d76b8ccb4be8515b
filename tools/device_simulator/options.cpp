/*
 * Turns the simulator's command line into an Options value. parse_options walks the arguments as
 * option/value pairs, parse_behaviour turns each B text into a Behaviour, and parse_count and
 * parse_reply handle the numbers and reply names inside it. Failures come back as support::Error
 * values. --help yields an empty optional instead of an error, so the caller can print kUsage and
 * succeed. Options::behaviour_for later maps a 1-based connection number onto the --first runs in
 * order, falling back to --behaviour.
 */
#include "options.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace device_simulator {

// main prints this after the message for a rejected command line, and alone for --help.
const std::string_view kUsage = R"(usage: vizive-device-simulator --interface NAME [options]

Plays one KIV4 device on one link. Inside the network namespace it is started in, it listens on
[fe80::1%NAME]:9999 (fe80::1 must already be an address of NAME), accepts connections one after
another, reads one framed request from each, records it and answers it as told below. Once it is
listening (or, with `refuse`, ready to refuse) it prints one line beginning with "ready" on
standard output. SIGTERM or SIGINT ends it with exit status 0.

options:
  --interface NAME    the device's end of the link (required)
  --record FILE       append one line per request received to FILE:
                        connection=N content=HEX request=SUMMARY
                      where HEX is the frame's content (the envelope) in upper-case hex and
                      SUMMARY is, for a provisioning request,
                        ProvisionNetwork device_ip=A prefix_len=N gateway=A dns_servers=[A, ...]
                      and otherwise the request's variant, or `undecodable error="..."`;
                      bytes that do not start with a frame header are recorded as
                      `unframed`, a header declaring more than 1 MiB as `oversized length=N`,
                      HEX then being the 12 header bytes; either connection is then closed
  --error-text TEXT   the text of `error` replies and the token of `token` replies (default
                      "device not ready")
  --behaviour B       how to answer every connection not covered by --first (default success)
  --first K=B         answer the next K connections with B; repeatable, the runs follow each
                      other in the order given, then --behaviour applies
  --help              print this text

behaviours (B):
  success             a provisioning reply (envelope 2D 02 05 00)
  error               an error reply carrying the --error-text
  unknown             an empty envelope (Unknown)
  unexpected          a usb reply holding no variant (envelope 2D 00)
  token               a priority reply: GetToken carrying the --error-text as its token
  split:N:MS[:R]      reply R (default success) written in N pieces, MS milliseconds apart
  two:R1,R2           the replies R1 and R2 in a single write, R1 first
  close               close the connection without replying
  silent              send nothing and keep the connection until the peer closes it
  endless             a frame header declaring 2^64-1 content bytes, then bytes until the peer
                      closes the connection
  refuse              never listen, so every connection is refused (--behaviour only)
where R is one of success, error, unknown, unexpected, token.
)";

namespace {

// Accepts only a non-empty decimal that fits an unsigned. from_chars rejects a sign, non-digits
// and overflow, and the end check rejects trailing text such as "3x"; `what` only names the field
// in the message.
support::Result<unsigned> parse_count(std::string_view text, std::string_view what) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return support::Error(fmt::format("invalid {} {:?}", what, text));
  }
  return value;
}

// Only these exact, case-sensitive names are accepted.
support::Result<ReplyKind> parse_reply(std::string_view text) {
  if (text == "success") return ReplyKind::Success;
  if (text == "error") return ReplyKind::Error;
  if (text == "unknown") return ReplyKind::Unknown;
  if (text == "unexpected") return ReplyKind::Unexpected;
  if (text == "token") return ReplyKind::Token;
  return support::Error(fmt::format("unknown reply {:?}", text));
}

}  // namespace

// Runs are consumed in the order given. With 2=close then 1=error, number 3 passes covered=2 and
// matches at covered=3, returning the error run; numbers past all runs get the default behaviour.
const Behaviour& Options::behaviour_for(unsigned number) const {
  unsigned covered = 0;
  for (const auto& [count, run] : first) {
    covered += count;
    if (number <= covered) return run;
  }
  return behaviour;
}

support::Result<Behaviour> parse_behaviour(std::string_view text) {
  Behaviour b;
  // Wraps every failure below with the same outer message, so callers see "invalid behaviour ..."
  // while the specific cause stays in the error's chain.
  auto context = [&](support::Error e) { return std::move(e).context(fmt::format("invalid behaviour {:?}", text)); };
  if (text == "close") {
    b.kind = Behaviour::Kind::Close;
  } else if (text == "silent") {
    b.kind = Behaviour::Kind::Silent;
  } else if (text == "endless") {
    b.kind = Behaviour::Kind::Endless;
  } else if (text == "refuse") {
    b.kind = Behaviour::Kind::Refuse;
  } else if (text.starts_with("split:")) {
    b.kind = Behaviour::Kind::Split;
    std::string_view rest = text.substr(6);
    size_t colon = rest.find(':');
    // "split:3" has no second colon and fails here.
    if (colon == std::string_view::npos) return context(support::Error("expected split:N:MS[:R]"));
    auto pieces = parse_count(rest.substr(0, colon), "piece count");
    if (!pieces) return context(std::move(pieces).error());
    if (*pieces == 0) return context(support::Error("the piece count must be at least 1"));
    b.pieces = *pieces;
    rest = rest.substr(colon + 1);
    colon = rest.find(':');
    // With no third colon, colon is npos and substr takes the whole rest as the delay.
    auto delay = parse_count(rest.substr(0, colon), "delay");
    if (!delay) return context(std::move(delay).error());
    b.delay = std::chrono::milliseconds(*delay);
    // The reply part is optional; without it b.reply keeps its default, which the tests expect to
    // be Success.
    if (colon != std::string_view::npos) {
      auto reply = parse_reply(rest.substr(colon + 1));
      if (!reply) return context(std::move(reply).error());
      b.reply = *reply;
    }
  } else if (text.starts_with("two:")) {
    b.kind = Behaviour::Kind::Two;
    std::string_view rest = text.substr(4);
    size_t comma = rest.find(',');
    // "two:success," finds the comma, but the empty second name then fails parse_reply.
    if (comma == std::string_view::npos) return context(support::Error("expected two:R1,R2"));
    auto first = parse_reply(rest.substr(0, comma));
    if (!first) return context(std::move(first).error());
    auto second = parse_reply(rest.substr(comma + 1));
    if (!second) return context(std::move(second).error());
    // R1 goes in reply and R2 in second, the order in which the tests expect the frames to be
    // written.
    b.reply = *first;
    b.second = *second;
  } else {
    // Any other text must be a plain reply name, so "" and misspellings fail here.
    auto reply = parse_reply(text);
    if (!reply) return context(std::move(reply).error());
    b.kind = Behaviour::Kind::Reply;
    b.reply = *reply;
  }
  return b;
}

support::Result<std::optional<Options>> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help is checked before any value is read. It wins over every option after it, but not over
    // an error in an earlier one.
    if (arg == "--help" || arg == "-h") return std::optional<Options>();
    // Every option takes a value. A final lone argument gets "needs a value" when it starts with
    // "--", and "unexpected argument" otherwise.
    if (i + 1 >= args.size()) {
      if (arg.starts_with("--")) return support::Error(fmt::format("{} needs a value", arg));
      return support::Error(fmt::format("unexpected argument {:?}", arg));
    }
    // Advances past the value. A stray word that is not last is therefore read as an option name,
    // takes the next argument as its value, and is reported as an unknown option.
    const std::string& value = args[++i];
    // Repeated options other than --first overwrite earlier values.
    if (arg == "--interface") {
      options.interface = value;
    } else if (arg == "--record") {
      options.record_path = value;
    } else if (arg == "--error-text") {
      options.error_text = value;
    } else if (arg == "--behaviour") {
      auto b = parse_behaviour(value);
      if (!b) return std::move(b).error();
      options.behaviour = *b;
    } else if (arg == "--first") {
      size_t eq = value.find('=');
      if (eq == std::string::npos) return support::Error(fmt::format("--first expects K=B, got {:?}", value));
      auto count = parse_count(std::string_view(value).substr(0, eq), "connection count");
      if (!count) return std::move(count).error();
      auto b = parse_behaviour(std::string_view(value).substr(eq + 1));
      if (!b) return std::move(b).error();
      // refuse means never listening at all, which a run of connections cannot express.
      if (b->kind == Behaviour::Kind::Refuse) {
        return support::Error("refuse applies to the whole run: use --behaviour refuse");
      }
      // Runs accumulate in command-line order, which behaviour_for depends on.
      options.first.emplace_back(*count, *b);
    } else {
      return support::Error(fmt::format("unknown option {:?}", arg));
    }
  }
  // Checks that need every argument run only after the loop.
  if (options.interface.empty()) return support::Error("--interface is required");
  // Rejects --behaviour refuse together with any --first run, in either order on the command line.
  if (options.refuses() && !options.first.empty()) {
    return support::Error("--behaviour refuse cannot be combined with --first");
  }
  return std::optional<Options>(std::move(options));
}

}  // namespace device_simulator
