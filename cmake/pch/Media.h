// Precompiled for the media layer (PCH Media): the FFmpeg headers its sources share.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}
