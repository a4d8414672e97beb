object Form1: TForm1
  Left = -20
  Top = $7FFFFFFF
  Width = 0
  Height = 392
  Caption = 'It''s a'#39' form'#33 +
    ' in two pieces'
  Color = $FF00000F
  Font.Charset = ANSI_CHARSET
  Font.Color = clRed
  Font.Height = -16
  Font.Name = 'DejaVu Sans'
  Font.Style = [fsBold, fsItalic, fsUnderline, fsStrikeOut]
  OldCreateOrder = True
  OnPaint = FormPaint
  PixelsPerInch = 96
  TextHeight = 20
  // a comment
  object Shape1: TShape
    Brush.Color = clLime
    Pen.Color = $0000FF
    Pen.Width = 3
    Visible = False
  end
  object Button1: TButton
    Caption = ''
    Enabled = False
    TabStop = True
    OnClick = Button1Click
  end
  object Memo1: TMemo
    ScrollBars = ssBoth
    WordWrap = False
    ReadOnly = True
  end
  object BitBtn1: TBitBtn
    OnClick = BitBtn1Click
  end
end
