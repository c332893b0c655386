// The HTTPS client module's entry point: the program's loader calls post() through it.
#include "https_module.h"

void rulechat_https_post(const rulechat::https::Request& request,
                         rulechat::https::Outcome& outcome) {
  outcome = rulechat::https::post(request);
}
