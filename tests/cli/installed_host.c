/* Built by the installed-layout test against an installed copy of the library, with the flags
 * pkg-config gives: lists a file's streams and the bytes each delivers with no conversion.
 * Output: "streams N", then per stream "stream I samples S bytes B". Exit 1 on any refusal. */
#include <stdio.h>
#include <string.h>

#include <mp4demux.h>

#define MAX_STREAMS 16

typedef struct {
  bufstream_struct table; /* first, so that the library's pointer is also one to this record */
  unsigned long long bytes;
} counting_bufstream;

static uint32_t count_copy(bufstream_struct *bs, uint8_t *p, uint32_t count) {
  (void)p;
  ((counting_bufstream *)bs)->bytes += count;
  return count;
}

static int ignore_info(bufstream_struct *bs, uint32_t offset, uint32_t id, void *data, uint32_t size) {
  (void)bs;
  (void)offset;
  (void)id;
  (void)data;
  (void)size;
  return 0;
}

static void *no_callbacks(const char *name) {
  (void)name;
  return NULL;
}

int main(int argc, char **argv) {
  mp4dmux_settings settings;
  mp4dmux_parser_settings parser_settings;
  file_info_struct file_info;
  counting_bufstream sinks[MAX_STREAMS];
  unsigned long long samples[MAX_STREAMS];
  mp4dmux_instance *demux;
  int parser, i, pushed, result = 1;

  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  memset(&settings, 0, sizeof settings);
  demux = mp4DemuxNew(no_callbacks, NULL, &settings);
  if (!demux) return 1;
  if (mp4DemuxOpen(demux, NULL, argv[1]) != 0 || mp4DemuxGetFileInfo(demux, &file_info) != 0) goto done;
  if (file_info.num_streams < 0 || file_info.num_streams > MAX_STREAMS) goto done;
  memset(&parser_settings, 0, sizeof parser_settings);
  parser = mp4DemuxNewParser(demux, &parser_settings);
  if (parser == 0) goto done;
  for (i = 0; i < file_info.num_streams; i++) {
    stream_info_struct info;
    mp4dmux_stream_settings stream_settings;
    if (mp4DemuxGetStreamInfo(demux, &info, i) != 0) goto done;
    samples[i] = info.sample_count;
    memset(&sinks[i], 0, sizeof sinks[i]);
    sinks[i].table.copy = count_copy;
    sinks[i].table.info = ignore_info;
    stream_settings.stream_number = i;
    stream_settings.info_bs = &sinks[i].table;
    if (mp4DemuxAddStream(demux, parser, &stream_settings) != 0) goto done;
  }
  while ((pushed = mp4DemuxPush(demux, parser)) > 0) {
  }
  if (pushed != 0) goto done;
  printf("streams %d\n", file_info.num_streams);
  for (i = 0; i < file_info.num_streams; i++) {
    printf("stream %d samples %llu bytes %llu\n", i, samples[i], sinks[i].bytes);
  }
  result = 0;
done:
  mp4DemuxClose(demux);
  mp4DemuxFree(demux);
  return result;
}
