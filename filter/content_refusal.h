// What a page refused by its content leaves behind: the reason the block page shows, the
// violation log, the level-1 record and, for offensive text, the report to the parent daemon.
// The caller sends the page (or cuts the delivery off) and stores the verdict.
#pragma once

namespace vetrel {

// A rating label over its limit: answer is checkPICSRating's (1 ICRA, 2 RSAC, 4 SafeSurf).
void record_rating_refusal(int answer);

// Offensive text in the 1-based phrase category.
void record_offensive_refusal(int category);

}  // namespace vetrel
