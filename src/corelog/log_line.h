#pragma once
// Internal header of zorv_corelog.
// The two texts the logger derives from a record on the caller's thread: the path of the file it
// goes to and the finished line.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corelog/clock.h"
#include "corelog/logger_error.h"

namespace zorv::corelog {

inline constexpr std::size_t kMaxSourceParts = 3;

// Appends root/part1[/part2[/part3]]/MM-DD.log to `out`, the parts being `src` split at ".".
// Refuses a part that is empty or holds "/", "\" or NUL (InvalidSrc) and more than three parts
// (SrcTooDeep). `root` is used as given; callers strip a trailing "/".
LogResult<> append_source_path(std::string& out, std::string_view root, std::string_view src,
                               MonthDay date);

// Appends the tags column: every tag with its whitespace removed, joined by ","; "-" for none.
void append_tags_column(std::string& out, std::span<const std::string> tags);

// Appends the message with each TAB turned into a space and each line break (CR LF, LF, CR) into
// "[BR]".
void append_message_column(std::string& out, std::string_view message);

// Appends "epoch TAB number TAB level TAB tags TAB message LF".
void append_line(std::string& out, std::uint64_t epoch, std::uint32_t number, std::uint8_t level,
                 std::span<const std::string> tags, std::string_view message);

}  // namespace zorv::corelog
