/*
 * Times a single load of the snapshot file named by the first argument; a failed load still prints
 * its time, marked ERR.
 */
#include <chrono>
#include <cstdio>
#include "storage/snapshot.hpp"
int main(int, char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  auto l = pernu::loadSnapshotFile(argv[1]);
  std::printf("load %.3f s %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), l.error ? "ERR" : "");
}
