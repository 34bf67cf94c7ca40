/* A program built against an installed sigindex, as its users build one:
 * creates an index in the folder given, adds three texts, searches it, and
 * checks that the library it runs with names the version of the header it was
 * built with. Exits 0 only when all of that held. */
#include <stdio.h>
#include <string.h>

#include <sigindex/sigindex.h>

static int fail(const char *what, long code) {
  fprintf(stderr, "consumer: %s: %ld\n", what, code);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2) return fail("usage: consumer FOLDER", argc);
  char header_version[32];
  snprintf(header_version, sizeof header_version, "%d.%d.%d", SIGINDEX_VERSION_MAJOR,
           SIGINDEX_VERSION_MINOR, SIGINDEX_VERSION_PATCH);
  const char *library_version = sigindex_version();
  if (library_version == NULL || strcmp(library_version, header_version) != 0) {
    fprintf(stderr, "consumer: the library is %s, the header %s\n",
            library_version ? library_version : "(null)", header_version);
    return 1;
  }

  char path[4096];
  snprintf(path, sizeof path, "%s/people.idx", argv[1]);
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
  int found = 0, expected[] = {1, 3};
  for (int32_t c; (c = sigindex_next_candidate(h)) != 0;) {
    if (c < 0 || c > 3) return fail("sigindex_next_candidate", c);
    if (sigindex_verify(h, texts[c - 1], "whitby", SIGINDEX_MATCH_SUBSTRING) != 1) continue;
    if (found == 2 || c != expected[found]) return fail("unexpected match", c);
    ++found;
  }
  if (found != 2) return fail("matches found", found);
  rc = sigindex_close(h);
  if (rc != SIGINDEX_OK) return fail("sigindex_close", rc);
  printf("consumer: sigindex %s, entries 1 and 3 match\n", library_version);
  return 0;
}
