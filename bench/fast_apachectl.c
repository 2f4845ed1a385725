/* A stand-in apachectl for the scrape benchmark: says mod_status is loaded, at the lowest
   cost a child process can have, so the service's own share of a scrape stands out. */
#include <unistd.h>
int main(void) {
  static const char text[] = " status_module (shared)\n";
  return write(1, text, sizeof text - 1) == (long)(sizeof text - 1) ? 0 : 1;
}
