// Native peer of the curses benchmark: redraws a 24x80 screen of changing
// text the given number of times (one mvaddstr per row, then refresh) on
// the terminal of its standard streams, and writes the seconds the redraws
// took to descriptor 3.
#include <ncursesw/curses.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    initscr();
    int rows = LINES, cols = COLS;
    char line[512];
    auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < frames; frame++) {
        for (int row = 0; row < rows; row++) {
            int n = std::snprintf(line, sizeof line, "frame %6d row %2d ", frame, row);
            while (n + 20 < cols && n + 20 < (int)sizeof line) {
                n += std::snprintf(line + n, sizeof line - n, "frame %6d row %2d ", frame, row);
            }
            line[cols - 1 < n ? cols - 1 : n] = '\0';
            mvaddstr(row, 0, line);
        }
        refresh();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    endwin();
    dprintf(3, "%f\n", seconds);
    return 0;
}
