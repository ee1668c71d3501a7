#pragma once
// Constructors of the format readers. Each reads from the start of src (or
// from where the caller positioned it, see each reader) and throws
// velmo::Error with the reader's own message when the file is rejected.
#include "decode/audio_reader.h"

namespace velmo::decode {

std::unique_ptr<audioReader> parseWAV(ByteSource& src);
std::unique_ptr<audioReader> newMP3Reader(ByteSource& src);
std::unique_ptr<audioReader> newFLACReader(ByteSource& src);
std::unique_ptr<audioReader> newVorbisReader(ByteSource& src);
std::unique_ptr<audioReader> newOggOpusReader(ByteSource& src);
std::unique_ptr<audioReader> newWebmReader(ByteSource& src);

} // namespace velmo::decode
