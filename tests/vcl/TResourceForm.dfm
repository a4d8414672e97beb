object ResourceForm: TResourceForm
  Caption = 'Resource'
  object Button1: TButton
    Caption = 'from the resource'
  end
end
