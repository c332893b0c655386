// The fuzz targets link chat_client.cpp for History but never send; this stands in for
// https.cpp so that libcurl stays out of the fuzz build.
#include <cstdlib>

#include "https.h"

namespace rulechat::https {

Outcome post(const Request&) { std::abort(); }

}  // namespace rulechat::https
