// Prints the arguments it was started with, one per line in brackets, then
// the descriptors above 2 it inherited, then "END".
#include <dirent.h>
#include <stdlib.h>

#include <cstdio>

int main(int argc, char** argv) {
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("[%s]\n", argv[i]);
  printf("inherited:");
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
      int fd = atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd > 2 && fd != own) printf(" %d", fd);
    }
    closedir(dir);
  }
  printf("\nEND\n");
  return 0;
}
