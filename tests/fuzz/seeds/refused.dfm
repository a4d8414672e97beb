object Form1: TForm1
  object Button1: TButton
    object Button2: TButton
    end
  end
  inherited Memo1: TMemo
  end
  Items = <>
end
