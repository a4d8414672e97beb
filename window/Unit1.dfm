object Form1: TForm1
  Left = 220
  Top = 102
  Width = 445
  Height = 392
  Caption = 'Form1'
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -16
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  OldCreateOrder = False
  OnPaint = FormPaint
  PixelsPerInch = 96
  TextHeight = 20
  object Shape1: TShape
    AccessibleName = 'lamp'
    Left = 352
    Top = 32
    Width = 65
    Height = 65
  end
  object Button1: TButton
    Left = 232
    Top = 0
    Width = 75
    Height = 41
    Caption = 'start'
    TabOrder = 0
    OnClick = Button1Click
  end
  object Button2: TButton
    Left = 232
    Top = 48
    Width = 75
    Height = 41
    Caption = 'stop'
    TabOrder = 1
    OnClick = Button2Click
  end
  object Memo1: TMemo
    AccessibleName = 'log'
    Left = 0
    Top = 0
    Width = 225
    Height = 337
    ScrollBars = ssVertical
    TabOrder = 2
  end
  object BitBtn1: TBitBtn
    Left = 232
    Top = 96
    Width = 75
    Height = 41
    Caption = 'close'
    TabOrder = 3
    OnClick = BitBtn1Click
  end
end
