/* A C program linked with -lsigindex walks a folder with the C library's
 * file-tree walk (<fts.h>, whose fts_open and fts_close once clashed with
 * names the library exported), then builds and searches an index in the same
 * process. Exits 0 only when both worked. */
#include <fts.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sigindex/sigindex.h>

/* Three empty files are made in a fresh folder and counted by an fts walk. An index is then
   created in that folder, closed, reopened read only and searched for "whitby", which texts 1 and
   3 hold. Each step must succeed before the next runs, and the first failure ends the program with
   status 1. */
static int fail(const char *what, long code) {
  fprintf(stderr, "%s: %ld\n", what, code);
  return 1;
}

int main(void) {
  /* This must be a writable array, because mkdtemp replaces the X characters in place. */
  char folder[] = "/tmp/sigindex-fts-XXXXXX";
  if (mkdtemp(folder) == NULL) return fail("mkdtemp", 0);
  char path[256];
  const char *names[] = {"a.txt", "b.txt", "c.txt"};
  for (int i = 0; i < 3; ++i) {
    snprintf(path, sizeof path, "%s/%s", folder, names[i]);
    FILE *f = fopen(path, "w");
    if (f == NULL) return fail("fopen", i);
    fclose(f);
  }

  char *roots[] = {folder, NULL};
  FTS *walk = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, NULL);
  if (walk == NULL) return fail("fts_open", 0);
  int files = 0;
  /* fts reports a directory both before and after its contents, so only FTS_F entries are counted,
     which gives 3. */
  for (FTSENT *e; (e = fts_read(walk)) != NULL;)
    if (e->fts_info == FTS_F) ++files;
  if (fts_close(walk) != 0) return fail("fts_close", 0);
  if (files != 3) return fail("files walked", files);

  snprintf(path, sizeof path, "%s/people.idx", folder);
  const char *texts[] = {"SMITH, John | Whitby", "BROWN, Ann | York", "HEPWORTH, Mary | Whitby"};
  int16_t h = sigindex_create(path, 4, 2, 1, 1);
  if (h < 0) return fail("sigindex_create", h);
  for (int i = 0; i < 3; ++i) {
    int32_t n = sigindex_add(h, texts[i]);
    if (n != i + 1) return fail("sigindex_add", n);
  }
  int16_t rc = sigindex_close(h);
  if (rc != SIGINDEX_OK) return fail("sigindex_close", rc);

  h = sigindex_open(path, 4, SIGINDEX_OPEN_EXCLUSIVE | SIGINDEX_OPEN_READ_ONLY);
  if (h < 0) return fail("sigindex_open", h);
  rc = sigindex_set_query(h, "whitby");
  if (rc != SIGINDEX_OK) return fail("sigindex_set_query", rc);
  int matches[2] = {0, 0}, found = 0;
  for (int32_t c; (c = sigindex_next_candidate(h)) != 0;) {
    if (c < 0) return fail("sigindex_next_candidate", c);
    if (sigindex_verify(h, texts[c - 1], "whitby", SIGINDEX_MATCH_SUBSTRING) == 1) {
      /* This check comes before the store, so a third match can't write past matches[1]. */
      if (found == 2) return fail("too many matches", c);
      matches[found++] = c;
    }
  }
  sigindex_close(h);
  if (found != 2 || matches[0] != 1 || matches[1] != 3) return fail("matches", found);

  /* path still names people.idx here. It and the three text files must go first, since rmdir
     removes only an empty folder. */
  unlink(path);
  for (int i = 0; i < 3; ++i) {
    snprintf(path, sizeof path, "%s/%s", folder, names[i]);
    unlink(path);
  }
  rmdir(folder);
  puts("walked 3 files, found entries 1 and 3");
  return 0;
}
