// The web page's files, embedded at build time from host/web so that vekhost serves them from
// wherever it runs, with no other file and no build step of their own.
#pragma once

namespace vekhost {

struct WebAsset {
    // "/" for the page itself, "/app.js" and so on.
    const char* path;
    const char* contentType;
    const char* content;
};

// Ends with an entry whose path is null.
extern const WebAsset kWebAssets[];

}  // namespace vekhost
