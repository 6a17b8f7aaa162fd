#pragma once
// The status and state texts stored in the report database, defined once. Status: the case's
// place in its life (from the IS's orders and the reporting system's sections). State: where the
// report or section stands with the IS ("Changed": waiting to go out).

#include <string_view>

inline constexpr std::string_view StatusAccessioned = "<Accessioned>";
inline constexpr std::string_view StatusChanged = "<Changed>";
inline constexpr std::string_view StatusFinal = "<Final>";
inline constexpr std::string_view StatusCanceled = "<Canceled>";

inline constexpr std::string_view StateChanged = "Changed";
inline constexpr std::string_view StateSent = "<Sent>";
inline constexpr std::string_view StateRejected = "<Rejected>";

// A final or cancelled case is deleted by its order and never changed by a section.
constexpr bool isFinalOrCanceled(std::string_view theStatus) noexcept {
  return theStatus == StatusFinal || theStatus == StatusCanceled;
}
