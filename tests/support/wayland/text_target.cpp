// A Qt 6 window on Wayland to paste into: one text field, whose text is
// written to a file (replaced atomically) each time it changes.
// Arguments: the application id, the file.
#include <QApplication>
#include <QPlainTextEdit>
#include <QSaveFile>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    QApplication application(argc, argv);
    QApplication::setDesktopFileName(QString::fromLocal8Bit(argv[1]));
    const QString file = QString::fromLocal8Bit(argv[2]);
    QPlainTextEdit field;
    field.setWindowTitle(QStringLiteral("Paste target"));
    QObject::connect(&field, &QPlainTextEdit::textChanged, [&] {
        QSaveFile out(file);
        if (!out.open(QIODevice::WriteOnly)) return;
        out.write(field.toPlainText().toUtf8());
        out.commit();
    });
    field.resize(400, 200);
    field.show();
    return application.exec();
}
