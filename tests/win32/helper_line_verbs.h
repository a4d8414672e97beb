// The helper's verbs for the line of waiters and for a fork without exec:
//
//   wait-in-line <name> <file> <index> <hold-ms>
//                      print "waiting", wait, record <index> as the next to
//                      take the mutex in the record in <file> (line_record.h),
//                      hold, release.
//   share <name> <file> <first> <threads> <hold-ms>
//                      <threads> sharers, numbered from <first>, take turns of
//                      hold-ms from the record's go to its stop, counting
//                      their turns and longest waits there.
//   fork-owner <name> <seconds>
//                      take the mutex and fork; the child must own nothing
//                      (its wait of 0 ms times out; once the parent has
//                      released, one wait takes one level, which one release
//                      gives back); it closes its handle and lives on for
//                      <seconds>. The parent prints "child <code> <pid>",
//                      closes its own and ends.
//   fork-while-waiting <name> close <seconds>
//   fork-while-waiting <name> loop <turns>
//                      fork while a thread waits on the mutex (held
//                      elsewhere): the child closes its only handle, prints
//                      "child closed" and lives on; or, once the parent is
//                      gone, takes <turns> turns and prints "looped". The
//                      parent prints "forked <pid>" and ends (close) or lives
//                      until killed (loop).
//   fork-then-wait <name> <file> <index> <parent-wait-ms>
//                      fork while a thread waits for parent-wait-ms; the
//                      child does wait-in-line; the parent prints "forked
//                      <pid>", then "parent's wait ended", and ends with the
//                      child's verdict.
//   fork-without-descriptor <name>
//                      take the mutex, fork with no descriptor free: the
//                      child's wait must fail with ERROR_TOO_MANY_OPEN_FILES;
//                      print "child <code>", "holding", own it until killed.
//   fork-and-reap <name>
//                      fork a child that keeps the handle; print "forked
//                      <pid>", then "child signal <n>" or "child exit <code>"
//                      when it ends, and live on until killed.
#pragma once

#include <string>

// Runs `verb` if it is one of these; `known` tells whether it was.
int RunLineVerb(const std::string& verb, int argc, char** argv, bool& known);
