#pragma once

#include <memory>

#include "web/http/asset_fs.hpp"
#include "web/http/http.hpp"

namespace pernu::web {

// Serves the asset files: a directory gives its index.html (or an empty listing), a directory
// path without its trailing slash and a path ending in /index.html are redirected, the content
// type follows the extension (else the content), Last-Modified and If-Modified-Since are honoured,
// and byte ranges are served when they start at byte 0 (416 otherwise, as the assets cannot seek).
Handler fileServer(std::shared_ptr<const AssetFS> fs);

}  // namespace pernu::web
