#include <cstdio>

int main(int argc, char** argv) {
  printf("argc=%d\n", argc);
  for (int i = 0; i < argc; ++i) printf("[%s]\n", argv[i]);
  printf("END\n");
  return 0;
}
