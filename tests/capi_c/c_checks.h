/* Checks of the C test programs: a failed check prints its place and counts
 * in `failures`, and the program goes on; main reports the count. */
#ifndef LUMIVEX_TESTS_C_CHECKS_H
#define LUMIVEX_TESTS_C_CHECKS_H

#include <stdio.h>
#include <string.h>

/* Static, so each C test program that includes the header has its own counter, which its `main`
   reads at the end. */
static int failures = 0;

/* The do/while(0) makes the macro a single statement even after an unbraced if; the failed
   condition is printed as its source text. */
#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

/* Each argument is evaluated once; a NULL actual counts as a failure and prints as (null), while
   `expected` goes to `strcmp` unchecked and must not be NULL. */
#define CHECK_STR(actual, expected)                                             \
  do {                                                                          \
    const char* a_ = (actual);                                                  \
    const char* e_ = (expected);                                                \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                    \
      fprintf(stderr, "%s:%d: got \"%s\", expected \"%s\"\n", __FILE__, __LINE__, \
              a_ ? a_ : "(null)", e_);                                          \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

#endif
