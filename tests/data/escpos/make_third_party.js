// Makes the receipts that two third-party ESC/POS generators write, for the escpos model's
// tests: @point-of-sale/receipt-printer-encoder 4.0.1 and node-thermal-printer 4.6.1, both from
// npm. The output is committed beside this script, so the tests need no network:
//
//   mkdir /tmp/gen && cd /tmp/gen && npm install @point-of-sale/receipt-printer-encoder@4.0.1 \
//       node-thermal-printer@4.6.1
//   NODE_PATH=/tmp/gen/node_modules node tests/data/escpos/make_third_party.js tests/data/escpos
//
// Each NAME.bin has NAME.txt beside it: the OCR language of the receipt on its first line, then
// its lines of text as OCR must read them back.
const fs = require('fs');
const path = require('path');

const out = process.argv[2] || '.';

// A 96 x 48 logo: a frame with a filled diagonal band, as RGBA pixels.
function logo() {
  const width = 96, height = 48;
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const ink = x < 3 || y < 3 || x >= width - 3 || y >= height - 3 ||
          Math.abs(x - 2 * y) < 6;
      const i = (y * width + x) * 4;
      data[i] = data[i + 1] = data[i + 2] = ink ? 0 : 255;
      data[i + 3] = 255;
    }
  }
  return {width, height, data};
}

function write(name, bytes, language, words) {
  fs.writeFileSync(path.join(out, name + '.bin'), Buffer.from(bytes));
  fs.writeFileSync(path.join(out, name + '.txt'), [language, ...words].join('\n') + '\n');
}

function pointOfSale() {
  const ReceiptPrinterEncoder = require('@point-of-sale/receipt-printer-encoder');
  const lines = [
    'Große Straße 12',
    'Würstchen mit Käse',
    'Öl und Brötchen',
    'Grüße aus München',
    'Summe 12,50 €',
  ];
  const encoder = new ReceiptPrinterEncoder({printerModel: 'epson-tm-t20ii', columns: 48});
  encoder.initialize()
      .codepage('cp858')
      .align('center')
      .image(logo(), 96, 48, 'threshold')
      .newline()
      .bold(true).size(2, 2).line('Quittung').size(1, 1).bold(false)
      .align('left');
  for (const line of lines) encoder.line(line);
  encoder.underline(true).line('Vielen Dank').underline(false)
      .barcode('4006381333931', 'ean13', 60)
      .newline()
      .qrcode('https://example.com/receipt/42')
      .newline()
      .pulse()
      .cut();
  write('receipt-printer-encoder', encoder.encode(), 'deu',
        ['Quittung', ...lines, 'Vielen Dank']);
}

function nodeThermalPrinter() {
  const {ThermalPrinter, PrinterTypes, CharacterSet} = require('node-thermal-printer');
  const printer = new ThermalPrinter({
    type: PrinterTypes.EPSON,
    interface: 'tcp://127.0.0.1:9',  // never opened: the receipt is only built
    width: 48,
    characterSet: CharacterSet.WPC1252,
  });
  const lines = [
    'Señora Muñoz',
    'Año nuevo mañana',
    'Jamón ibérico',
    'Niño pequeño',
    'Total 3,20 €',
  ];
  printer.alignCenter();
  printer.setTextDoubleHeight();
  printer.bold(true);
  printer.println('Recibo');
  printer.bold(false);
  printer.setTextNormal();
  printer.alignLeft();
  for (const line of lines) printer.println(line);
  printer.drawLine();
  printer.leftRight('Café con leche', '2,50');
  printer.underline(true);
  printer.println('Gracias');
  printer.underline(false);
  printer.code128('KQ-12345');
  printer.newLine();
  printer.printQR('https://example.com/thermal/7');
  printer.newLine();
  printer.openCashDrawer();
  printer.cut();
  write('node-thermal-printer', printer.getBuffer(), 'spa',
        ['Recibo', ...lines, 'Café con leche 2,50', 'Gracias']);
}

pointOfSale();
nodeThermalPrinter();
