// Where Qt lays out a window's menu bar, for a test that clicks one of its
// commands with the seat's pointer: the menu bar holds menus with the
// titles given, the last of them one command. Prints, in the window's
// points, the centre of the last title, then the centre of its command
// where its menu opens (below the title, at its left edge).
// Arguments: the menu titles, then the command's text.
#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    QApplication application(argc, argv);
    QMainWindow window;
    QMenu* menu = nullptr;
    for (int title = 1; title < argc - 1; ++title)
        menu = window.menuBar()->addMenu(QString::fromLocal8Bit(argv[title]));
    QAction* command = menu->addAction(QString::fromLocal8Bit(argv[argc - 1]));
    window.resize(640, 480);
    window.menuBar()->resize(640, window.menuBar()->sizeHint().height());
    const QRect title = window.menuBar()->actionGeometry(menu->menuAction());
    menu->ensurePolished();
    const QRect item = menu->actionGeometry(command);
    if (title.isEmpty() || item.isEmpty()) return 1;
    std::printf("%d %d %d %d\n", title.center().x(), title.center().y(), title.left() + item.center().x(),
                title.bottom() + 1 + item.center().y());
    return 0;
}
