/*
 * Checks decoding of ShellCommandOutcome. An empty buffer or an unknown tag gives a timeout, and
 * tag 1 gives a termination, with or without output. Each malformed input fails with its kind and
 * the field path down from the outcome.
 */
#include "pim_api_comms/api/priority/shell.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bilrost/codec.h"
#include "bilrost/testing/codec_cases.h"
#include "bilrost/testing/hex.h"

namespace pim_api_comms::api::priority::shell_command {
namespace {

using bilrost::DecodeErrorKind;
using bilrost::testing::DecodeErrorCase;
using bilrost::testing::expect_decode_errors;
using bilrost::testing::expect_decodes_to_text;
using bilrost::testing::TextCase;

// The last case shows tag 2 (key 09) naming no variant, so the outcome stays Timeout, and its
// debug text matches that of an empty buffer.
TEST(ShellCommandOutcomeTest, TellsTimeoutAndBothTerminationsApart) {
  // exit_code is a signed varint in zigzag form: 02 is 1, 03 is -2, and five-byte varints reach
  // the int32 extremes. An absent exit_code reads as 0. "05 02 09 00" sends output with no strings
  // inside and prints Some with two empty strings, unlike None.
  const TextCase cases[] = {
      {"", "Timeout"},
      {"05 00", "Terminated(ShellCommandTerminatedOutcome { exit_code: 0, output: None })"},
      {"05 02 04 03", "Terminated(ShellCommandTerminatedOutcome { exit_code: -2, output: None })"},
      {"05 02 04 02", "Terminated(ShellCommandTerminatedOutcome { exit_code: 1, output: None })"},
      {"05 06 04 FF FE FE FE 0E",
       "Terminated(ShellCommandTerminatedOutcome { exit_code: -2147483648, output: None })"},
      {"05 06 04 FE FE FE FE 0E",
       "Terminated(ShellCommandTerminatedOutcome { exit_code: 2147483647, output: None })"},
      {"05 02 09 00",
       "Terminated(ShellCommandTerminatedOutcome { exit_code: 0, output: "
       "Some(ShellCommandOutput { stdout: \"\", stderr: \"\" }) })"},
      {"05 08 04 02 05 04 05 02 68 69",
       "Terminated(ShellCommandTerminatedOutcome { exit_code: 1, output: "
       "Some(ShellCommandOutput { stdout: \"hi\", stderr: \"\" }) })"},
      {"05 0B 09 09 05 02 61 0A 05 03 65 09 72",
       "Terminated(ShellCommandTerminatedOutcome { exit_code: 0, output: "
       "Some(ShellCommandOutput { stdout: \"a\\n\", stderr: \"e\\tr\" }) })"},
      {"05 04 0D 02 04 01",  // tag 3 inside the outcome is skipped
       "Terminated(ShellCommandTerminatedOutcome { exit_code: 0, output: None })"},
      {"09 00", "Timeout"},  // tag 2 is no variant
  };
  expect_decodes_to_text<ShellCommandOutcome>(cases);
}

TEST(ShellCommandOutcomeTest, ReportsErrorsWithTheirPath) {
  // The "exit code of 2^32" varint is well formed, but its value lies past int32's range, so it
  // fails as OutOfDomainValue and is never truncated to fit. "output past its parent" declares
  // five bytes of output inside a termination only three bytes long, and that too is Truncated.
  const DecodeErrorCase cases[] = {
      {"terminated twice", "05 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ShellCommandOutcome", "Terminated"}}},
      {"terminated as varint", "04 00", DecodeErrorKind::WrongWireType,
       {{"ShellCommandOutcome", "Terminated"}}},
      {"exit code length-delimited", "05 02 05 00", DecodeErrorKind::WrongWireType,
       {{"ShellCommandTerminatedOutcome", "exit_code"}, {"ShellCommandOutcome", "Terminated"}}},
      {"exit code of 2^32", "05 06 04 80 FF FE FE 0E", DecodeErrorKind::OutOfDomainValue,
       {{"ShellCommandTerminatedOutcome", "exit_code"}, {"ShellCommandOutcome", "Terminated"}}},
      {"exit code twice", "05 04 04 02 00 02", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ShellCommandTerminatedOutcome", "exit_code"}, {"ShellCommandOutcome", "Terminated"}}},
      {"output twice", "05 04 09 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ShellCommandTerminatedOutcome", "output"}, {"ShellCommandOutcome", "Terminated"}}},
      {"stdout not utf-8", "05 06 09 04 05 02 C3 28", DecodeErrorKind::InvalidValue,
       {{"ShellCommandOutput", "stdout"},
        {"ShellCommandTerminatedOutcome", "output"},
        {"ShellCommandOutcome", "Terminated"}}},
      {"stderr twice", "05 06 09 04 09 00 01 00", DecodeErrorKind::UnexpectedlyRepeated,
       {{"ShellCommandOutput", "stderr"},
        {"ShellCommandTerminatedOutcome", "output"},
        {"ShellCommandOutcome", "Terminated"}}},
      {"output past its parent", "05 03 09 05 00", DecodeErrorKind::Truncated,
       {{"ShellCommandTerminatedOutcome", "output"}, {"ShellCommandOutcome", "Terminated"}}},
  };
  expect_decode_errors<ShellCommandOutcome>(cases);
}

}  // namespace
}  // namespace pim_api_comms::api::priority::shell_command
