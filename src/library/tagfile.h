#pragma once
// The tag reader behind readTags and the art extraction: one pass over a
// file's metadata through TagLib, chosen by the file's leading bytes.
#include "library/tags.h"

#include <string>

namespace velmo::library {

struct TagData {
    TrackTags tags;  // text and number fields; gain and tempo not yet applied
    RawTags raw;
    std::string genreText;  // as stored, before decodeGenre
    std::string pictureMime;
    std::string pictureData;  // first embedded picture; empty when none
};

// Throws velmo::Error when the file cannot be opened or its format is not
// supported.
TagData readTagData(const std::string& path);

} // namespace velmo::library
