import QtQuick

// The application's icon, drawn from its scalable source at any size.
Image {
    property int size: 64
    source: "qrc:/Wispen/Ui/icons/wispen.svg"
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
}
