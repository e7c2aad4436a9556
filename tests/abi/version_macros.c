/* The version macros a C99 host compiles against: VIRO_VERSION_AT_LEAST
 * orders versions by major, then minor, then patch, in #if as in code; the
 * text spells the numbers; and the library a host runs with says the same
 * version as the headers it was built with. */
#include <stdio.h>
#include <string.h>
#include <viro/version.h>

#if !VIRO_VERSION_AT_LEAST(VIRO_VERSION_MAJOR, VIRO_VERSION_MINOR, VIRO_VERSION_PATCH)
#error "VIRO_VERSION_AT_LEAST refuses the headers' own version in #if"
#endif
#if VIRO_VERSION_AT_LEAST(VIRO_VERSION_MAJOR + 1, 0, 0)
#error "VIRO_VERSION_AT_LEAST accepts the next major version in #if"
#endif

/* Evaluates the version macro as ordinary code for versions around the headers' own, then compares
   the version text with the three numbers and with the marker inside the running library.
   Mismatches are printed and counted rather than ending the run, so one run reports them all and
   the exit status is 1 if there was any. */
#define MA VIRO_VERSION_MAJOR
#define MI VIRO_VERSION_MINOR
#define PA VIRO_VERSION_PATCH

struct Case {
    const char* what;
    int atLeast;
    int expected;
};

int main(void) {
    /* If the headers said 2.3.4, the earlier minor with a later patch would be 2.2.13 and must be
       accepted, while the next minor with an earlier patch would be 2.4.3 and must be refused. */
    const struct Case cases[] = {
        {"the same version", VIRO_VERSION_AT_LEAST(MA, MI, PA), 1},
        {"0.0.0", VIRO_VERSION_AT_LEAST(0, 0, 0), 1},
        {"an earlier patch", VIRO_VERSION_AT_LEAST(MA, MI, PA - 1), 1},
        {"an earlier minor, later patch", VIRO_VERSION_AT_LEAST(MA, MI - 1, PA + 9), 1},
        {"an earlier major, later minor", VIRO_VERSION_AT_LEAST(MA - 1, MI + 9, PA + 9), 1},
        {"the next patch", VIRO_VERSION_AT_LEAST(MA, MI, PA + 1), 0},
        {"the next minor", VIRO_VERSION_AT_LEAST(MA, MI + 1, 0), 0},
        {"the next minor, earlier patch", VIRO_VERSION_AT_LEAST(MA, MI + 1, PA - 1), 0},
        {"the next major", VIRO_VERSION_AT_LEAST(MA + 1, 0, 0), 0},
        {"the next major, earlier minor", VIRO_VERSION_AT_LEAST(MA + 1, MI - 1, PA), 0},
    };
    int failures = 0;
    size_t i;
    char spelled[32];
    const char* marker = (const char*)VIROVersionString;
    const char* project = strstr(marker, "PROJECT:VIRO-");

    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* The negations reduce both sides to 0 or 1, so any nonzero macro result counts as true. */
        if (!cases[i].atLeast != !cases[i].expected) {
            fprintf(stderr, "VIRO_VERSION_AT_LEAST, %s: %d, expected %d\n", cases[i].what, cases[i].atLeast,
                    cases[i].expected);
            ++failures;
        }
    }
    snprintf(spelled, sizeof spelled, "%d.%d.%d", MA, MI, PA);
    if (strcmp(spelled, VIRO_VERSION_STRING) != 0) {
        fprintf(stderr, "VIRO_VERSION_STRING is %s, the numbers say %s\n", VIRO_VERSION_STRING, spelled);
        ++failures;
    }
    /* The null test comes first because strstr finds nothing in a marker without the prefix. The
       newline is compared too, so that 1.2.3 does not match a library that says 1.2.30. */
    if (project == NULL ||
        strncmp(project + strlen("PROJECT:VIRO-"), VIRO_VERSION_STRING "\n", strlen(VIRO_VERSION_STRING) + 1) != 0) {
        fprintf(stderr, "the library is %s, the headers %s\n", marker, VIRO_VERSION_STRING);
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
