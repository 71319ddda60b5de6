/* A minimal host of the mp4demux library: open a file, list its streams, write one stream's
 * elementary data to a file, close. Build: cc minimal_host.c -lmp4demux
 * Usage: minimal_host IN.mp4 STREAM OUT */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mp4demux.h"

/* Our bufstream: the library calls copy() with a unit's bytes, then info() with its description.
 * The table comes first so that the library's pointer to it is also a pointer to this record. */
typedef struct {
  bufstream_struct table;
  FILE *out;
  unsigned long units;
} file_bufstream;

static uint32_t fb_copy(bufstream_struct *bs, uint8_t *p, uint32_t count) {
  file_bufstream *fb = (file_bufstream *)bs;
  return (uint32_t)fwrite(p, 1, count, fb->out);
}

static int fb_info(bufstream_struct *bs, uint32_t offset, uint32_t id, void *data, uint32_t size) {
  file_bufstream *fb = (file_bufstream *)bs;
  (void)offset;
  (void)data;
  if (id == MP4DMUX_UNIT_INFO_ID && size == sizeof(unit_info_struct)) fb->units++;
  return 0;
}

static void print_error(void *user, const char *format, ...) {
  va_list args;
  (void)user;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

/* The library looks callbacks up by name and receives them as void *; POSIX guarantees that a
 * function pointer fits (ISO C does not allow the cast itself, hence the copy). */
static void *get_callback(const char *name) {
  void *p = NULL;
  if (strcmp(name, "err_printf_ex") == 0) {
    mp4dmux_printf_ex f = print_error;
    memcpy(&p, &f, sizeof p);
  }
  return p; /* null: malloc/free and silent warnings by default */
}

int main(int argc, char **argv) {
  mp4dmux_settings settings;
  mp4dmux_parser_settings parser_settings;
  mp4dmux_stream_settings stream_settings;
  file_info_struct file_info;
  file_bufstream fb;
  mp4dmux_instance *demux;
  int parser, i, stream, result = 1, pushed;

  if (argc != 4) {
    fprintf(stderr, "usage: %s IN.mp4 STREAM OUT\n", argv[0]);
    return 2;
  }
  stream = atoi(argv[2]);
  memset(&settings, 0, sizeof settings);
  demux = mp4DemuxNew(get_callback, NULL, &settings);
  if (!demux) return 1;
  if (mp4DemuxOpen(demux, NULL, argv[1]) != 0 || mp4DemuxGetFileInfo(demux, &file_info) != 0) goto done;

  printf("%d streams, %.3f s, %llu bytes\n", file_info.num_streams, file_info.duration,
         (unsigned long long)file_info.total_size);
  for (i = 0; i < file_info.num_streams; i++) {
    stream_info_struct s;
    if (mp4DemuxGetStreamInfo(demux, &s, i) != 0) goto done;
    printf("  stream %d: type %d, track %u, %llu samples, %.3f s\n", i, s.stream_type, s.track_id,
           (unsigned long long)s.sample_count, s.duration);
  }

  memset(&parser_settings, 0, sizeof parser_settings);
  parser_settings.avc_start_codes = 1; /* AVC as an Annex B stream */
  parser_settings.adts_headers = 1;    /* AAC as ADTS */
  parser = mp4DemuxNewParser(demux, &parser_settings);
  if (parser == 0) goto done;

  memset(&fb, 0, sizeof fb);
  fb.table.copy = fb_copy;
  fb.table.info = fb_info;
  fb.out = fopen(argv[3], "wb");
  if (!fb.out) goto done;
  stream_settings.stream_number = stream;
  stream_settings.info_bs = &fb.table;
  if (mp4DemuxAddStream(demux, parser, &stream_settings) != 0) goto close_out;

  while ((pushed = mp4DemuxPush(demux, parser)) > 0) {
  }
  if (pushed == 0) {
    printf("stream %d: %lu units written to %s\n", stream, fb.units, argv[3]);
    result = 0;
  }
close_out:
  if (fclose(fb.out) != 0) result = 1;
done:
  mp4DemuxClose(demux);
  mp4DemuxFree(demux);
  return result;
}
