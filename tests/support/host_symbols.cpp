// The symbols a host daemon must define for the library.
#include "vetrel/globals.h"

extern "C" {
char popupblocker[] = "<script>/* test pop-up blocker */</script>";
int popuplen = sizeof popupblocker - 1;
}
