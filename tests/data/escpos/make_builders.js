// Makes the receipts that three more third-party ESC/POS generators write, for the escpos
// model's tests: receiptline 4.0.4 (a receipt markup converter, which draws its rules in the
// Katakana table), @tillpos/xml-escpos-helper 0.3.1 (an XML receipt builder) and
// react-thermal-printer 0.22.0 (a React receipt builder, with react and react-dom 19), all from
// npm. The output is committed beside this script, so the tests need no network:
//
//   mkdir /tmp/gen && cd /tmp/gen && npm install receiptline@4.0.4 \
//       @tillpos/xml-escpos-helper@0.3.1 react-thermal-printer@0.22.0 react@19 react-dom@19
//   NODE_PATH=/tmp/gen/node_modules node tests/data/escpos/make_builders.js tests/data/escpos
//
// Each NAME.bin has NAME.txt beside it: the OCR language of the receipt on its first line, then
// its lines of text as OCR must read them back, and "zbar " lines: what zbarimg must read. The
// XML builder's barcode is an EAN-13: its CODE128 data selects no code set ({A, {B, {C), which a
// printer reads as text after the command.
const fs = require('fs');
const path = require('path');

const out = process.argv[2] || '.';

function write(name, bytes, language, lines, scans) {
  fs.writeFileSync(path.join(out, name + '.bin'), Buffer.from(bytes));
  const text = [language, ...lines, ...scans.map((s) => 'zbar ' + s)];
  fs.writeFileSync(path.join(out, name + '.txt'), text.join('\n') + '\n');
}

function receiptLine() {
  const receiptline = require('receiptline');
  const doc = [
    '^^^RECEIPT',
    '',
    '-',
    'Coffee | 2.50',
    'Croissant | 1.80',
    '-',
    '^TOTAL | ^4.30',
    '',
    '{code:4006381333931; option:ean,hri}',
    '{code:https://example.com/receiptline; option:qrcode,4,m}',
    '',
    'Thank you',
  ].join('\n');
  const bytes = receiptline.transform(doc, {cpl: 48, encoding: 'cp437', command: 'escpos'});
  write('receiptline', Buffer.from(bytes, 'binary'), 'eng',
        ['RECEIPT', 'Coffee 2.50', 'Croissant 1.80', 'Thank you'],
        ['EAN-13:4006381333931', 'QR-Code:https://example.com/receiptline']);
}

function xmlHelper() {
  const {EscPos} = require('@tillpos/xml-escpos-helper');
  const template = `<?xml version="1.0" encoding="UTF-8"?>
<document>
  <align mode="center"><bold><text-line size="1:1">{{shop}}</text-line></bold></align>
  <line-feed />
  <align mode="left">
    <text-line>Espresso 1.90</text-line>
    <text-line>Sandwich 4.20</text-line>
    <bold><text-line>Total 6.10</text-line></bold>
  </align>
  <line-feed />
  <align mode="center">
    <barcode system="EAN_13" width="DOT_250">5901234123457</barcode>
    <qrcode ecl="M">https://example.com/xml-receipt</qrcode>
  </align>
  <line-feed />
  <paper-cut />
</document>`;
  const bytes = EscPos.getBufferFromTemplate(template, {shop: 'XML CAFE'});
  write('xml-escpos-helper', bytes, 'eng', ['XML CAFE', 'Espresso 1.90', 'Sandwich 4.20', 'Total 6.10'],
        ['EAN-13:5901234123457', 'QR-Code:https://example.com/xml-receipt']);
}

async function reactPrinter() {
  const React = require('react');
  const {Printer, Text, Line, Br, Barcode, QRCode, Cut, Row, render} =
      require('react-thermal-printer');
  const h = React.createElement;
  const receipt = h(Printer, {type: 'epson', width: 48},
                    h(Text, {size: {width: 2, height: 2}, align: 'center', bold: true}, 'REACT'),
                    h(Br), h(Line),
                    h(Row, {left: 'Tea', right: '2.20'}),
                    h(Row, {left: 'Muffin', right: '3.10'}),
                    h(Line),
                    h(Text, {bold: true}, 'Total 5.30'),
                    h(Br),
                    h(Barcode, {type: 'CODE39', content: 'KQ39', align: 'center'}),
                    h(Br),
                    h(QRCode, {content: 'https://example.com/react-receipt', align: 'center'}),
                    h(Br), h(Cut));
  const bytes = await render(receipt);
  write('react-thermal-printer', bytes, 'eng', ['REACT', 'Tea 2.20', 'Muffin 3.10', 'Total 5.30'],
        ['CODE-39:KQ39', 'QR-Code:https://example.com/react-receipt']);
}

receiptLine();
xmlHelper();
reactPrinter();
