// The marker file of a thin-ZQ node, "/opt/tolva/thinzq/am_i_thinzq".
// Its presence does not change while a process lives, so it is tested once
// per process and the answer remembered.
#pragma once

namespace imacache {

inline constexpr const char *kThinzqMarker = "/opt/tolva/thinzq/am_i_thinzq";

// True when the marker file exists; the first call tests it.
bool thinzq_marker_present();

}  // namespace imacache
